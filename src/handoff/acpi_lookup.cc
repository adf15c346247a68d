#include "handoff/acpi_lookup.h"

#include "efi/system_table.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"

namespace {

// A root table longer than this is taken as corrupt rather than walked.
constexpr UINT32 kMaxRootTableLength = 0x10000;
// The FACP's 64-bit FACS address is read from this revision on.
constexpr UINT8 kFacpRevisionWithWideFacs = 3;

// Table addresses are physical and are used directly as pointers, which relies on the identity
// mapping UEFI keeps during boot services.
const void *AddressToPointer(UINT64 address) { return reinterpret_cast<const void *>(static_cast<UINTN>(address)); }

}  // namespace

const ACPI_RSDP *FindAcpiRootPointer() {
  const EFI_SYSTEM_TABLE *st = gFirmware.SystemTable;
  if (!st || !st->ConfigurationTable) return nullptr;
  const ACPI_RSDP *rsdp = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    const EFI_CONFIGURATION_TABLE &entry = st->ConfigurationTable[i];
    if (GuidEqual(&entry.VendorGuid, &EFI_ACPI_20_TABLE_GUID)) return static_cast<const ACPI_RSDP *>(entry.VendorTable);
    if (GuidEqual(&entry.VendorGuid, &ACPI_TABLE_GUID)) rsdp = static_cast<const ACPI_RSDP *>(entry.VendorTable);
  }
  return rsdp;
}

const ACPI_SDT_HEADER *FindAcpiTable(UINT32 signature) {
  const ACPI_RSDP *rsdp = FindAcpiRootPointer();
  if (!rsdp || ReadTableField<UINT64>(rsdp, offsetof(ACPI_RSDP, Signature)) != ACPI_RSDP_SIGNATURE) return nullptr;
  const UINT8 revision = ReadTableField<UINT8>(rsdp, offsetof(ACPI_RSDP, Revision));
  UINT64 root = 0;
  UINT32 root_signature = 0, entry_size = 0;
  if (revision == ACPI_RSDP_REVISION_1_0) {
    root = ReadTableField<UINT32>(rsdp, offsetof(ACPI_RSDP, RsdtAddress));
    root_signature = ACPI_RSDT_SIGNATURE;
    entry_size = sizeof(UINT32);
  } else if (revision >= ACPI_RSDP_REVISION_2_0) {
    root = ReadTableField<UINT64>(rsdp, offsetof(ACPI_RSDP, XsdtAddress));
    root_signature = ACPI_XSDT_SIGNATURE;
    entry_size = sizeof(UINT64);
  }
  // Revision 1 matches neither branch above and leaves root at zero, so it ends here together with
  // a null table address.
  if (!root) return nullptr;
  const void *table = AddressToPointer(root);
  if (ReadTableField<UINT32>(table, offsetof(ACPI_SDT_HEADER, Signature)) != root_signature) return nullptr;
  const UINT32 length = ReadTableField<UINT32>(table, offsetof(ACPI_SDT_HEADER, Length));
  // The lower bound keeps the subtraction below from wrapping to a huge count.
  if (length < ACPI_SDT_ENTRIES_OFFSET || length > kMaxRootTableLength) return nullptr;
  // The division drops a trailing partial entry: an XSDT of 100 bytes with its entries from byte
  // 36 gives (100 - 36) / 8 = 8.
  const UINT32 count = (length - ACPI_SDT_ENTRIES_OFFSET) / entry_size;
  for (UINT32 i = 0; i < count; i++) {
    const UINTN at = ACPI_SDT_ENTRIES_OFFSET + static_cast<UINTN>(i) * entry_size;
    const UINT64 address = entry_size == sizeof(UINT32) ? ReadTableField<UINT32>(table, at) : ReadTableField<UINT64>(table, at);
    // The null test comes first, so an empty slot is never dereferenced.
    if (!address || ReadTableField<UINT32>(AddressToPointer(address), 0) != signature) continue;
    if (ReadTableField<UINT32>(AddressToPointer(address), offsetof(ACPI_SDT_HEADER, Length)) < sizeof(ACPI_SDT_HEADER))
      continue;
    return static_cast<const ACPI_SDT_HEADER *>(AddressToPointer(address));
  }
  return nullptr;
}

const ACPI_FACS *FindAcpiFacs() {
  const ACPI_SDT_HEADER *facp = FindAcpiTable(ACPI_FADT_SIGNATURE);
  if (!facp) return nullptr;
  const UINT32 length = ReadTableField<UINT32>(facp, offsetof(ACPI_SDT_HEADER, Length));
  const UINT8 revision = ReadTableField<UINT8>(facp, offsetof(ACPI_SDT_HEADER, Revision));
  UINT64 facs = 0;
  // The revision alone is not enough: a table too short to hold the wide field must not be read
  // past its end.
  if (revision >= kFacpRevisionWithWideFacs && length >= offsetof(ACPI_FADT, XFirmwareCtrl) + sizeof(UINT64))
    facs = ReadTableField<UINT64>(facp, offsetof(ACPI_FADT, XFirmwareCtrl));
  // Also reached when the wide field was read but holds zero.
  if (!facs && length >= offsetof(ACPI_FADT, FirmwareCtrl) + sizeof(UINT32))
    facs = ReadTableField<UINT32>(facp, offsetof(ACPI_FADT, FirmwareCtrl));
  if (!facs) return nullptr;
  const void *table = AddressToPointer(facs);
  if (ReadTableField<UINT32>(table, offsetof(ACPI_FACS, Length)) <
      offsetof(ACPI_FACS, HardwareSignature) + sizeof(UINT32))
    return nullptr;
  return static_cast<const ACPI_FACS *>(table);
}
