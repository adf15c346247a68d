// ACPI tables as the firmware publishes them, with arbitrary contents. The harness builds the RSDP and its root
// table (RSDT or XSDT), places every table in firmware memory with exactly its true Length readable (the rest
// of its slot is poisoned), and fills the FACP's FACS and DSDT addresses as the input says; the table bytes are
// the input's. Then every reader of these tables runs: the lookup, the machine signature for the kernel and
// the resume check, the model name from the DSDT, the PCI configuration base from the MCFG.
//
// Input: byte 0 picks the RSDP revision (bit 0: 2.0 with an XSDT, else 1.0 with an RSDT) and which FACP
// address fields are filled (bits 1 to 4: FirmwareCtrl, Dsdt, XFirmwareCtrl, XDsdt); then up to six tables,
// each a role byte (FACP, FACS, DSDT, MCFG), a 16-bit length (at least 8, at most one slot) and its bytes.
#include <sanitizer/asan_interface.h>

#include "efi/acpi_tables.h"
#include "fuzz/fuzz_support.h"
#include "handoff/acpi_lookup.h"
#include "handoff/chosen_node.h"
#include "handoff/device_tree.h"
#include "handoff/platform_model.h"
#include "hibernate/hibernate_steps.h"
#include "lib/string_utils.h"

namespace {

constexpr size_t kSlot = 0x2000;
constexpr size_t kTables = 6;
constexpr size_t kMinTable = 8;  // a Length field must fit before anything can be said about a table
constexpr uint32_t kRoles[] = {ACPI_FADT_SIGNATURE, ACPI_FACS_SIGNATURE, ACPI_DSDT_SIGNATURE, ACPI_MCFG_SIGNATURE};

uint8_t *Area() {
  static uint8_t *area = nullptr;
  if (!area) {
    const uint64_t base = simfw::ReserveFirmwareMemory(EfiACPIReclaimMemory, (kTables + 2) * kSlot / 4096, 0);
    if (!base) __builtin_trap();
    area = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(base));
    ASAN_POISON_MEMORY_REGION(area, (kTables + 2) * kSlot);
  }
  return area;
}

// A slot opened for exactly `length` bytes.
uint8_t *Open(size_t slot, size_t length) {
  uint8_t *at = Area() + slot * kSlot;
  ASAN_UNPOISON_MEMORY_REGION(at, length);
  memset(at, 0, length);
  return at;
}

void Put32(uint8_t *table, size_t offset, size_t length, uint32_t value) {
  if (offset + 4 <= length) memcpy(table + offset, &value, 4);
}

void Put64(uint8_t *table, size_t offset, size_t length, uint64_t value) {
  if (offset + 8 <= length) memcpy(table + offset, &value, 8);
}

void Install(const EFI_GUID *guid, void *table) {
  if (EFI_ERROR(simfw::SystemTable()->BootServices->InstallConfigurationTable(const_cast<EFI_GUID *>(guid), table)) && table) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  if (size < 1) return 0;
  const uint8_t flags = input[0];
  const bool wide = flags & 1;
  size_t at = 1;
  uint8_t *tables[kTables] = {};
  size_t lengths[kTables] = {};
  uint32_t roles[kTables] = {};
  size_t count = 0;
  while (count < kTables && at + 3 <= size) {
    roles[count] = kRoles[input[at] % 4];
    size_t length = input[at + 1] | (input[at + 2] << 8);
    at += 3;
    length = kMinTable + length % (kSlot - kMinTable + 1);
    uint8_t *table = Open(2 + count, length);
    const size_t given = size - at < length ? size - at : length;
    memcpy(table, input + at, given);
    at += given;
    Put32(table, 0, length, roles[count]);
    Put32(table, offsetof(ACPI_SDT_HEADER, Length), length, static_cast<uint32_t>(length));
    tables[count] = table;
    lengths[count++] = length;
  }
  // The FACP's addresses lead to the first FACS and DSDT placed, where the flags ask for them.
  uint64_t facs = 0, dsdt = 0;
  for (size_t i = count; i-- > 0;) {
    if (roles[i] == ACPI_FACS_SIGNATURE) facs = reinterpret_cast<uintptr_t>(tables[i]);
    if (roles[i] == ACPI_DSDT_SIGNATURE) dsdt = reinterpret_cast<uintptr_t>(tables[i]);
  }
  for (size_t i = 0; i < count; i++) {
    if (roles[i] != ACPI_FADT_SIGNATURE) continue;
    Put32(tables[i], offsetof(ACPI_FADT, FirmwareCtrl), lengths[i], (flags & 2) ? static_cast<uint32_t>(facs) : 0);
    Put32(tables[i], offsetof(ACPI_FADT, Dsdt), lengths[i], (flags & 4) ? static_cast<uint32_t>(dsdt) : 0);
    Put64(tables[i], offsetof(ACPI_FADT, XFirmwareCtrl), lengths[i], (flags & 8) ? facs : 0);
    Put64(tables[i], offsetof(ACPI_FADT, XDsdt), lengths[i], (flags & 16) ? dsdt : 0);
  }

  // Root table and RSDP, as the firmware would write them.
  const size_t entry = wide ? 8 : 4;
  const size_t root_length = sizeof(ACPI_SDT_HEADER) + count * entry;
  uint8_t *root = Open(1, root_length);
  Put32(root, 0, root_length, wide ? ACPI_XSDT_SIGNATURE : ACPI_RSDT_SIGNATURE);
  Put32(root, offsetof(ACPI_SDT_HEADER, Length), root_length, static_cast<uint32_t>(root_length));
  for (size_t i = 0; i < count; i++) {
    const uint64_t address = reinterpret_cast<uintptr_t>(tables[i]);
    if (wide) Put64(root, sizeof(ACPI_SDT_HEADER) + 8 * i, root_length, address);
    else Put32(root, sizeof(ACPI_SDT_HEADER) + 4 * i, root_length, static_cast<uint32_t>(address));
  }
  const size_t rsdp_length = wide ? sizeof(ACPI_RSDP) : offsetof(ACPI_RSDP, Length);
  auto *rsdp = reinterpret_cast<ACPI_RSDP *>(Open(0, rsdp_length));
  rsdp->Signature = ACPI_RSDP_SIGNATURE;
  rsdp->Revision = wide ? ACPI_RSDP_REVISION_2_0 : ACPI_RSDP_REVISION_1_0;
  rsdp->RsdtAddress = wide ? 0 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(root));
  if (wide) {
    rsdp->Length = static_cast<uint32_t>(rsdp_length);
    rsdp->XsdtAddress = reinterpret_cast<uintptr_t>(root);
  }
  Install(&EFI_ACPI_20_TABLE_GUID, wide ? rsdp : nullptr);
  Install(&ACPI_TABLE_GUID, rsdp);

  for (uint32_t signature : kRoles) {
    const ACPI_SDT_HEADER *found = FindAcpiTable(signature);
    if (!found) continue;
    bool placed = false;
    for (size_t i = 0; i < count; i++) placed = placed || reinterpret_cast<const uint8_t *>(found) == tables[i];
    if (!placed || found->Length < sizeof(ACPI_SDT_HEADER)) __builtin_trap();
  }
  (void)HibernateMachineMatches(0x1C0FFEE5);
  ForgetPlatformModelName();
  const CHAR8 *model = PlatformModelName();
  if (!model || StringLength(model) >= kPlatformModelNameSize) __builtin_trap();
  if (!EFI_ERROR(DTInit())) {
    DTNode *chosen = DTLookup("/chosen", true);
    if (chosen) AddMachineSignature(chosen);
    DTFree();
  }

  Install(&EFI_ACPI_20_TABLE_GUID, nullptr);
  Install(&ACPI_TABLE_GUID, nullptr);
  ASAN_POISON_MEMORY_REGION(Area(), (kTables + 2) * kSlot);
  return 0;
}
