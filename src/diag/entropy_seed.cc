#include "diag/entropy_seed.h"

#include "arch/arch.h"
#include "boot/boot_globals.h"
#include "crypto/random.h"
#include "efi/acpi_tables.h"
#include "efi/system_table.h"
#include "lib/console.h"
#include "lib/memory_utils.h"

namespace {

constexpr UINT32 kCpuidRdrand = 1u << 30;  // leaf 1, ECX
constexpr UINT32 kPmTimerBlockOffset = 76;
// A root table longer than this is taken as corrupt rather than walked.
constexpr UINT32 kMaxRootTableLength = 0x10000;

template <class T>
T ReadAt(UINT64 address) {
  T value;
  __builtin_memcpy(&value, reinterpret_cast<const void *>(static_cast<UINTN>(address)), sizeof(value));
  return value;
}

// The RSDP: the ACPI 2.0 configuration table at once, else the last ACPI 1.0 one.
UINT64 FindRsdp() {
  const EFI_SYSTEM_TABLE *st = gBoot.SystemTable;
  if (!st || !st->ConfigurationTable) return 0;
  UINT64 rsdp = 0;
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    const EFI_CONFIGURATION_TABLE &entry = st->ConfigurationTable[i];
    if (GuidEqual(&entry.VendorGuid, &EFI_ACPI_20_TABLE_GUID)) return reinterpret_cast<UINT64>(entry.VendorTable);
    if (GuidEqual(&entry.VendorGuid, &ACPI_TABLE_GUID)) rsdp = reinterpret_cast<UINT64>(entry.VendorTable);
  }
  return rsdp;
}

// Revision 0 walks the RSDT, revision 2 and later the XSDT; revision 1 finds nothing. The first table with the
// signature wins.
UINT64 FindAcpiTableBySignature(UINT32 signature) {
  const UINT64 rsdp = FindRsdp();
  if (!rsdp || ReadAt<UINT64>(rsdp) != ACPI_RSDP_SIGNATURE) return 0;
  const UINT8 revision = ReadAt<UINT8>(rsdp + offsetof(ACPI_RSDP, Revision));
  UINT64 root = 0;
  UINT32 root_signature = 0, entry_size = 0;
  if (revision == ACPI_RSDP_REVISION_1_0) {
    root = ReadAt<UINT32>(rsdp + offsetof(ACPI_RSDP, RsdtAddress));
    root_signature = ACPI_RSDT_SIGNATURE;
    entry_size = 4;
  } else if (revision >= ACPI_RSDP_REVISION_2_0) {
    root = ReadAt<UINT64>(rsdp + offsetof(ACPI_RSDP, XsdtAddress));
    root_signature = ACPI_XSDT_SIGNATURE;
    entry_size = 8;
  }
  if (!root || ReadAt<UINT32>(root) != root_signature) return 0;
  const UINT32 length = ReadAt<UINT32>(root + offsetof(ACPI_SDT_HEADER, Length));
  if (length < ACPI_SDT_ENTRIES_OFFSET || length > kMaxRootTableLength) return 0;
  const UINT32 count = (length - ACPI_SDT_ENTRIES_OFFSET) / entry_size;
  for (UINT32 i = 0; i < count; i++) {
    const UINT64 at = root + ACPI_SDT_ENTRIES_OFFSET + UINT64(i) * entry_size;
    const UINT64 table = entry_size == 4 ? ReadAt<UINT32>(at) : ReadAt<UINT64>(at);
    if (table && ReadAt<UINT32>(table) == signature) return table;
  }
  return 0;
}

// The PM timer's I/O port from the FACP, or 0 without one.
UINT16 FindPmTimerPort() {
  const UINT64 facp = FindAcpiTableBySignature(ACPI_FADT_SIGNATURE);
  if (!facp) return 0;
  const UINT32 length = ReadAt<UINT32>(facp + offsetof(ACPI_SDT_HEADER, Length));
  if (length < kPmTimerBlockOffset + sizeof(UINT32)) return 0;
  return static_cast<UINT16>(ReadAt<UINT32>(facp + kPmTimerBlockOffset));
}

void FillFromPmTimer(UINT8 *buffer, UINTN length, UINT16 port) {
  UINT16 threshold = 0;
  for (UINTN i = 0; i < length; i++) {
    // The port read itself is the wait: the timer runs on while we read it.
    UINT16 timer;
    do {
      timer = ArchIn16(port);
    } while (timer < threshold);
    const UINT64 t = ArchReadTsc();
    const UINT8 byte = static_cast<UINT8>(timer ^ t ^ (t >> 8) ^ (t >> 16));
    buffer[i] = byte;
    threshold = static_cast<UINT16>(timer + (byte & 0x2F));
  }
}

}  // namespace

EFI_STATUS FillEntropySeed(UINT8 *buffer, UINTN length) {
  if (!buffer) return length ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  if (ArchCpuid(1).ecx & kCpuidRdrand) {
    if (length % 8) FailAndExit(EFI_ABORTED);
    for (UINTN offset = 0; offset < length; offset += 8) {
      UINT64 word = RandomWord64() ^ ArchReadTsc();
      __builtin_memcpy(buffer + offset, &word, sizeof(word));
    }
    return EFI_SUCCESS;
  }
  const UINT16 port = FindPmTimerPort();
  if (port) {
    FillFromPmTimer(buffer, length, port);
    return EFI_SUCCESS;
  }
  ConsolePrint("entropy_seed_legacy() unable to find ACPI PM Timer\n");
  ZeroMemory(buffer, length);
  return EFI_SUCCESS;
}
