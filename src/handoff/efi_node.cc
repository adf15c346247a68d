#include "handoff/efi_node.h"

#include "handoff/device_tree.h"
#include "handoff/guid_format.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "platform/device_properties.h"

namespace {

// A first guess that avoids a second call when the blob fits in 4096 bytes.
constexpr UINT32 kFirstPropertyBufferSize = 4096;
// A firmware that keeps asking for more is not followed past this.
constexpr UINTN kMaxPropertyBufferRounds = 8;
constexpr UINT32 kKernelCompatible = 1;
constexpr CHAR8 kAbi64[] = "EFI64";
constexpr CHAR8 kAbi32[] = "EFI32";
constexpr CHAR8 kAliasAcpi20[] = "ACPI_20";
constexpr CHAR8 kAliasAcpi[] = "ACPI";

}  // namespace

void AddConfigurationTableNodes() {
  DTNode *tables = DTLookup("/efi/configuration-table", true);
  if (!tables) FatalError("Could not create /efi/configuration-table node\n");
  EFI_SYSTEM_TABLE *st = gFirmware.SystemTable;
  if (!st || !st->ConfigurationTable) return;
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    EFI_CONFIGURATION_TABLE *entry = &st->ConfigurationTable[i];
    CHAR8 name[kGuidTextSize];
    FormatGuid(&entry->VendorGuid, name);
    DTNode *child = DTCreateNode(tables, name);
    if (!child) FatalError("Couldn't add table child node\n");
    DTAddProperty(child, "guid", sizeof(EFI_GUID), &entry->VendorGuid, false);
    DTAddProperty(child, "table", sizeof(UINT64), &entry->VendorTable, false);
    if (GuidEqual(&entry->VendorGuid, &EFI_ACPI_20_TABLE_GUID))
      DTAddProperty(child, "alias", sizeof kAliasAcpi20, kAliasAcpi20, false);
    else if (GuidEqual(&entry->VendorGuid, &ACPI_TABLE_GUID))
      DTAddProperty(child, "alias", sizeof kAliasAcpi, kAliasAcpi, false);
  }
}

void AddDeviceProperties() {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  ORVEL_DEVICE_PROPERTIES_PROTOCOL *properties = nullptr;
  if (!bs || EFI_ERROR(bs->LocateProtocol(&gOrvelDevicePropertiesProtocolGuid, nullptr, reinterpret_cast<void **>(&properties))) ||
      !properties)
    return;
  UINT32 size = kFirstPropertyBufferSize;
  void *buffer = nullptr;
  EFI_STATUS status = EFI_BUFFER_TOO_SMALL;
  for (UINTN round = 0; round < kMaxPropertyBufferRounds && status == EFI_BUFFER_TOO_SMALL; round++) {
    if (buffer) FreeTrackedPool(buffer);
    buffer = AllocateTrackedPool(size ? size : 1);
    if (!buffer) FatalError("Could not allocate property buffer\n");
    UINT32 capacity = size;
    status = properties->GetPropertyBuffer(properties, buffer, &size);
    // A firmware that reports a larger size than it was given but not "too small" is not trusted further.
    if (!EFI_ERROR(status) && size > capacity) status = EFI_BAD_BUFFER_SIZE;
  }
  if (!EFI_ERROR(status)) {
    DTNode *efi = DTLookup("/efi", true);
    if (efi) DTAddProperty(efi, "device-properties", size, buffer, true);
  }
  FreeTrackedPool(buffer);
}

void AddEfiNodes(UINT8 efi_mode) {
  EFI_SYSTEM_TABLE *st = gFirmware.SystemTable;
  DTNode *runtime = DTLookup("/efi/runtime-services", true);
  if (!runtime) FatalError("Could not create /efi/runtime-services node\n");
  DTNode *efi = DTLookup("/efi", true);
  if (st) {
    DTAddProperty(runtime, "table", sizeof(UINT64), &st->RuntimeServices, false);
    if (st->FirmwareVendor)
      DTAddProperty(efi, "firmware-vendor", static_cast<UINT32>((WideLength(st->FirmwareVendor) + 1) * sizeof(CHAR16)),
                    st->FirmwareVendor, false);
    DTAddProperty(efi, "firmware-revision", sizeof(UINT32), &st->FirmwareRevision, false);
  }
  const bool efi64 = efi_mode == 64;
  DTAddProperty(efi, "firmware-abi", efi64 ? sizeof kAbi64 : sizeof kAbi32, efi64 ? kAbi64 : kAbi32, false);
  AddDeviceProperties();
  DTNode *compatibility = DTLookup("/efi/kernel-compatibility", true);
  if (compatibility) DTAddProperty(compatibility, "x86_64", sizeof kKernelCompatible, &kKernelCompatible, false);
}
