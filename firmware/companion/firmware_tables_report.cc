// The configuration tables and the FACS signature as the firmware has them. The ACPI walk is our own (not the
// loader's), so that the harness compares the loader's findings with an independent reading.
#include "companion/firmware_tables_report.h"

#include "companion/serial_port.h"
#include "efi/acpi_tables.h"
#include "handoff/guid_format.h"
#include "lib/memory_utils.h"

namespace {

// Larger root tables are taken as corrupt.
constexpr UINT32 kMaxRootLength = 0x10000;

template <class T>
T Field(UINT64 address, UINTN offset) {
  T value;
  __builtin_memcpy(&value, reinterpret_cast<const UINT8 *>(static_cast<UINTN>(address)) + offset, sizeof value);
  return value;
}

// The ACPI 2.0 root pointer wins over the 1.0 one; of several 1.0 entries the last counts.
UINT64 RootPointer(const EFI_SYSTEM_TABLE *st) {
  UINT64 found = 0;
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    const EFI_CONFIGURATION_TABLE &entry = st->ConfigurationTable[i];
    if (GuidEqual(&entry.VendorGuid, &EFI_ACPI_20_TABLE_GUID)) return reinterpret_cast<UINTN>(entry.VendorTable);
    if (GuidEqual(&entry.VendorGuid, &ACPI_TABLE_GUID)) found = reinterpret_cast<UINTN>(entry.VendorTable);
  }
  return found;
}

UINT64 FindFacp(UINT64 rsdp) {
  if (!rsdp || Field<UINT64>(rsdp, 0) != ACPI_RSDP_SIGNATURE) return 0;
  const bool extended = Field<UINT8>(rsdp, offsetof(ACPI_RSDP, Revision)) >= ACPI_RSDP_REVISION_2_0;
  const UINT64 root = extended ? Field<UINT64>(rsdp, offsetof(ACPI_RSDP, XsdtAddress))
                               : Field<UINT32>(rsdp, offsetof(ACPI_RSDP, RsdtAddress));
  const UINT32 entry_size = extended ? 8 : 4;
  if (!root) return 0;
  const UINT32 length = Field<UINT32>(root, offsetof(ACPI_SDT_HEADER, Length));
  if (length < ACPI_SDT_ENTRIES_OFFSET || length > kMaxRootLength) return 0;
  for (UINT32 at = ACPI_SDT_ENTRIES_OFFSET; at + entry_size <= length; at += entry_size) {
    const UINT64 table = extended ? Field<UINT64>(root, at) : Field<UINT32>(root, at);
    if (table && Field<UINT32>(table, 0) == ACPI_FADT_SIGNATURE) return table;
  }
  return 0;
}

// The wide FACS field when the FACP has one and fills it, else the 32-bit one.
UINT64 FindFacs(UINT64 facp) {
  if (!facp) return 0;
  const UINT32 length = Field<UINT32>(facp, offsetof(ACPI_SDT_HEADER, Length));
  UINT64 facs = 0;
  if (length >= offsetof(ACPI_FADT, XFirmwareCtrl) + sizeof(UINT64)) facs = Field<UINT64>(facp, offsetof(ACPI_FADT, XFirmwareCtrl));
  if (!facs && length >= offsetof(ACPI_FADT, FirmwareCtrl) + sizeof(UINT32)) facs = Field<UINT32>(facp, offsetof(ACPI_FADT, FirmwareCtrl));
  if (!facs || Field<UINT32>(facs, 0) != ACPI_FACS_SIGNATURE) return 0;
  return facs;
}

}  // namespace

void ReportFirmwareTables(const EFI_SYSTEM_TABLE *st) {
  if (!st || !st->ConfigurationTable) return;
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    CHAR8 text[kGuidTextSize];
    FormatGuid(&st->ConfigurationTable[i].VendorGuid, text);
    SerialPortLine("companion: configuration table %s at 0x%lx", text,
               static_cast<UINT64>(reinterpret_cast<UINTN>(st->ConfigurationTable[i].VendorTable)));
  }
  const UINT64 facs = FindFacs(FindFacp(RootPointer(st)));
  if (facs) SerialPortLine("companion: FACS signature 0x%08x", Field<UINT32>(facs, offsetof(ACPI_FACS, HardwareSignature)));
  else SerialPortLine("companion: no FACS");
}
