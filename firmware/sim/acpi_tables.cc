/*
 * Builds ACPI tables in the simulated firmware's memory and publishes their root pointer.
 * InstallAcpiTables works from the leaves up, because a parent stores its children's addresses and
 * its checksum covers its final bytes: DSDT and FACS, then FACP and MCFG, then RSDT and XSDT, and
 * the RSDP last. The addresses of FACP and MCFG gather in one list that feeds both root tables.
 * Timer settings come from the simulated processor's configuration unless the caller overrides the
 * port.
 */
#include "sim/acpi_tables.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "efi/system_table.h"
#include "sim/simfw.h"

namespace simfw {
namespace {

constexpr char kOemId[6] = {'S', 'I', 'M', 'F', 'W', ' '};
constexpr uint32_t kCreatorId = AcpiSignature32('S', 'I', 'M', 'F');

// The length stored in the header decides which fields a reader may use; revision 5 stops 8 bytes
// short of the full structure.
uint32_t FacpLength(uint8_t revision) {
  if (revision <= 1) return ACPI_FADT_REVISION_1_LENGTH;
  if (revision <= 4) return ACPI_FADT_REVISION_3_LENGTH;
  if (revision == 5) return 268;
  return sizeof(ACPI_FADT);
}

// Asks for alignment - 1 spare bytes and rounds up: with alignment 64, a block at 0x1008 is used
// from 0x1040. The alignment must be a power of two. The raw pointer is not kept, so callers
// cannot free the block through the result.
void *Allocate(EFI_MEMORY_TYPE type, size_t bytes, size_t alignment = 16) {
  uint8_t *raw = static_cast<uint8_t *>(FirmwareAllocate(type, bytes + alignment - 1));
  if (!raw) return nullptr;
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + alignment - 1) & ~(uintptr_t(alignment) - 1);
  memset(reinterpret_cast<void *>(aligned), 0, bytes);
  return reinterpret_cast<void *>(aligned);
}

// Loses nothing only while the address is below 4 GiB, which the 32-bit table fields depend on.
uint32_t Low32(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
uint64_t Address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

void FillHeader(ACPI_SDT_HEADER *h, uint32_t signature, uint32_t length, uint8_t revision, const char *table_id) {
  h->Signature = signature;
  h->Length = length;
  h->Revision = revision;
  memcpy(h->OemId, kOemId, sizeof(h->OemId));
  // The field has a fixed width and no NUL: "SIMFW" is followed by three blanks, and text past 8
  // characters is cut.
  char id[8];
  memset(id, ' ', sizeof(id));
  memcpy(id, table_id, std::min(strlen(table_id), sizeof(id)));
  memcpy(&h->OemTableId, id, sizeof(id));
  h->OemRevision = 1;
  h->CreatorId = kCreatorId;
  h->CreatorRevision = 1;
}

// Must come after the last change to the table, with Length already set. If the other bytes sum to
// 0x3A modulo 256, the checksum becomes 0xC6 and the total wraps to 0.
void Seal(ACPI_SDT_HEADER *h) {
  h->Checksum = 0;
  h->Checksum = static_cast<uint8_t>(-AcpiChecksum(reinterpret_cast<const UINT8 *>(h), h->Length));
}

ACPI_GENERIC_ADDRESS IoRegister(uint16_t port, uint8_t bits) {
  ACPI_GENERIC_ADDRESS a = {};
  if (!port) return a;
  a.AddressSpaceId = ACPI_ADDRESS_SPACE_SYSTEM_IO;
  a.RegisterBitWidth = bits;
  a.AccessSize = 3;  // dword
  a.Address = port;
  return a;
}

}  // namespace

bool AcpiTableChecksumValid(const ACPI_SDT_HEADER *table) {
  return table && AcpiChecksum(reinterpret_cast<const UINT8 *>(table), table->Length) == 0;
}

EFI_STATUS InstallAcpiTables(const AcpiTablesConfig &config, AcpiTables *out) {
  if (config.dsdt_oem_table_id.size() > 8) return EFI_INVALID_PARAMETER;
  AcpiTables t;

  // Leaves first: DSDT and FACS, then what points at them.
  t.Dsdt = static_cast<ACPI_SDT_HEADER *>(Allocate(EfiACPIReclaimMemory, sizeof(ACPI_SDT_HEADER)));
  // ACPI requires the FACS on a 64-byte boundary. It lives in NVS memory because it stays in use
  // while the system runs, whereas reclaim memory may be reused once the tables are read.
  t.Facs = static_cast<ACPI_FACS *>(Allocate(EfiACPIMemoryNVS, sizeof(ACPI_FACS), 64));
  if (!t.Dsdt || !t.Facs) return EFI_OUT_OF_RESOURCES;
  FillHeader(t.Dsdt, ACPI_DSDT_SIGNATURE, sizeof(ACPI_SDT_HEADER), 2, config.dsdt_oem_table_id.c_str());
  // Replaces the default revision from FillHeader, so it has to precede Seal.
  t.Dsdt->OemRevision = config.dsdt_oem_revision;
  Seal(t.Dsdt);
  // The FACS has neither the common header nor a checksum, so its fields are set directly and it
  // is not sealed.
  t.Facs->Signature = ACPI_FACS_SIGNATURE;
  t.Facs->Length = sizeof(ACPI_FACS);
  t.Facs->HardwareSignature = config.facs_hardware_signature;
  t.Facs->Version = 2;

  std::vector<uint64_t> entries;
  if (config.facp) {
    const uint32_t length = FacpLength(config.facp_revision);
    // The full structure is allocated for every revision, so the field writes below stay inside
    // the block even when the table's length is shorter.
    t.Facp = static_cast<ACPI_FADT *>(Allocate(EfiACPIReclaimMemory, sizeof(ACPI_FADT)));
    if (!t.Facp) return EFI_OUT_OF_RESOURCES;
    FillHeader(&t.Facp->Header, ACPI_FADT_SIGNATURE, length, config.facp_revision, "SIMFWFAC");
    // False for the 116-byte table, which ends before the 64-bit addresses; true from revision 2
    // on.
    const bool extended = length > offsetof(ACPI_FADT, XDsdt);
    if (config.facs_32bit) t.Facp->FirmwareCtrl = Low32(t.Facs);
    if (config.dsdt_32bit) t.Facp->Dsdt = Low32(t.Dsdt);
    if (extended && config.facs_64bit) t.Facp->XFirmwareCtrl = Address(t.Facs);
    if (extended && config.dsdt_64bit) t.Facp->XDsdt = Address(t.Dsdt);
    const ProcessorConfig &cpu = Config().processor;
    // A configured 0 counts as a value and leaves the timer out; only an unset port falls back to
    // the processor's.
    const uint16_t port = config.pm_timer_port.value_or(cpu.pm_timer_port);
    if (port) {
      t.Facp->PmTmrBlk = port;
      t.Facp->PmTmrLen = 4;
      // The flag announces a 32-bit counter; without it, readers take the timer as 24 bits wide
      // and wrap accordingly.
      if (cpu.pm_timer_32bit) t.Facp->Flags |= ACPI_FADT_FLAG_TMR_VAL_EXT;
      if (length > offsetof(ACPI_FADT, XPmTmrBlk)) t.Facp->XPmTmrBlk = IoRegister(port, cpu.pm_timer_32bit ? 32 : 24);
    }
    // Bytes past the table's revision stay zero, as a shorter table would leave them.
    memset(reinterpret_cast<uint8_t *>(t.Facp) + length, 0, sizeof(ACPI_FADT) - length);
    Seal(&t.Facp->Header);
    entries.push_back(Address(t.Facp));
  }
  if (config.mcfg) {
    const uint32_t length = sizeof(ACPI_MCFG) + sizeof(ACPI_MCFG_ALLOCATION);
    t.Mcfg = static_cast<ACPI_MCFG *>(Allocate(EfiACPIReclaimMemory, length));
    if (!t.Mcfg) return EFI_OUT_OF_RESOURCES;
    FillHeader(&t.Mcfg->Header, ACPI_MCFG_SIGNATURE, length, config.mcfg_revision, "SIMFWMCF");
    ACPI_MCFG_ALLOCATION allocation = {config.mcfg_base, 0, config.mcfg_start_bus, config.mcfg_end_bus, 0};
    memcpy(reinterpret_cast<uint8_t *>(t.Mcfg) + sizeof(ACPI_MCFG), &allocation, sizeof(allocation));
    Seal(&t.Mcfg->Header);
    entries.push_back(Address(t.Mcfg));
  }

  // With FACP and MCFG present this is 36 + 4 * 2 = 44 bytes; with neither, the table is a bare
  // header.
  const uint32_t rsdt_length = static_cast<uint32_t>(ACPI_SDT_ENTRIES_OFFSET + 4 * entries.size());
  t.Rsdt = static_cast<ACPI_RSDT *>(Allocate(EfiACPIReclaimMemory, rsdt_length));
  if (!t.Rsdt) return EFI_OUT_OF_RESOURCES;
  FillHeader(&t.Rsdt->Header, ACPI_RSDT_SIGNATURE, rsdt_length, 1, "SIMFWRSD");
  for (size_t i = 0; i < entries.size(); i++) {
    const uint32_t entry = static_cast<uint32_t>(entries[i]);
    memcpy(reinterpret_cast<uint8_t *>(t.Rsdt) + ACPI_SDT_ENTRIES_OFFSET + 4 * i, &entry, 4);
  }
  Seal(&t.Rsdt->Header);

  // Any revision other than 0, including 1, gets the XSDT and the long RSDP.
  const bool v2 = config.rsdp_revision != ACPI_RSDP_REVISION_1_0;
  if (v2) {
    const uint32_t xsdt_length = static_cast<uint32_t>(ACPI_SDT_ENTRIES_OFFSET + 8 * entries.size());
    t.Xsdt = static_cast<ACPI_XSDT *>(Allocate(EfiACPIReclaimMemory, xsdt_length));
    if (!t.Xsdt) return EFI_OUT_OF_RESOURCES;
    FillHeader(&t.Xsdt->Header, ACPI_XSDT_SIGNATURE, xsdt_length, 1, "SIMFWXSD");
    // XSDT entries sit at offset 36: not 8-byte aligned.
    for (size_t i = 0; i < entries.size(); i++)
      memcpy(reinterpret_cast<uint8_t *>(t.Xsdt) + ACPI_SDT_ENTRIES_OFFSET + 8 * i, &entries[i], 8);
    Seal(&t.Xsdt->Header);
  }

  t.Rsdp = static_cast<ACPI_RSDP *>(Allocate(EfiACPIReclaimMemory, sizeof(ACPI_RSDP)));
  if (!t.Rsdp) return EFI_OUT_OF_RESOURCES;
  t.Rsdp->Signature = ACPI_RSDP_SIGNATURE;
  memcpy(t.Rsdp->OemId, kOemId, sizeof(kOemId));
  t.Rsdp->Revision = config.rsdp_revision;
  t.Rsdp->RsdtAddress = Low32(t.Rsdt);
  // This checksum covers just the first 20 bytes. It must be stored before the extended one is
  // computed, since that sum runs over the whole structure and includes this byte.
  t.Rsdp->Checksum = static_cast<uint8_t>(-AcpiChecksum(reinterpret_cast<const UINT8 *>(t.Rsdp), sizeof(ACPI_RSDP_V1)));
  if (v2) {
    t.Rsdp->Length = sizeof(ACPI_RSDP);
    t.Rsdp->XsdtAddress = Address(t.Xsdt);
    t.Rsdp->ExtendedChecksum = static_cast<uint8_t>(-AcpiChecksum(reinterpret_cast<const UINT8 *>(t.Rsdp), sizeof(ACPI_RSDP)));
  }

  EFI_BOOT_SERVICES *bs = BootServices();
  EFI_STATUS status = EFI_SUCCESS;
  if (v2) status = bs->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, t.Rsdp);
  // Skipped when publishing under the 2.0 GUID failed, so the first error is the one returned.
  if (!EFI_ERROR(status)) status = bs->InstallConfigurationTable(&ACPI_TABLE_GUID, t.Rsdp);
  // Filled even when publishing failed, but left untouched by the earlier error returns.
  if (out) *out = t;
  return status;
}

}  // namespace simfw
