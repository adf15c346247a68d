#include "boot/firmware_recovery.h"

#include "efi/firmware_volume.h"
#include "graphics/boot_screen.h"
#include "lib/child_image.h"
#include "lib/device_path_utils.h"
#include "lib/firmware_services.h"
#include "platform/firmware_recovery.h"

namespace {

// A firmware-file node: the header and the file's name GUID.
struct FirmwareFileNode {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Name;
};
// The struct is handed over as raw device path bytes: a 4-byte header and a 16-byte GUID, with no
// padding.
static_assert(sizeof(FirmwareFileNode) == 20);

bool VolumeHoldsApplication(EFI_HANDLE handle) {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  void *dispatch = nullptr;
  EFI_FIRMWARE_VOLUME_PROTOCOL *volume = nullptr;
  // Only volumes the dispatcher has walked are trusted to hold firmware applications.
  if (EFI_ERROR(bs->HandleProtocol(handle, &EFI_FIRMWARE_VOLUME_DISPATCH_PROTOCOL_GUID, &dispatch))) return false;
  if (EFI_ERROR(bs->HandleProtocol(handle, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, reinterpret_cast<void **>(&volume))) ||
      !volume)
    return false;
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 authentication = 0;
  return !EFI_ERROR(volume->ReadFile(volume, &gOrvelFirmwareRecoveryAppGuid, nullptr, &size, &type, &attributes,
                                     &authentication));
}

EFI_STATUS LoadAndStart(EFI_HANDLE volume_handle) {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  EFI_DEVICE_PATH_PROTOCOL *volume_path = nullptr;
  EFI_STATUS status = bs->HandleProtocol(volume_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                         reinterpret_cast<void **>(&volume_path));
  if (EFI_ERROR(status)) return status;
  if (!volume_path) return EFI_NOT_FOUND;
  FirmwareFileNode node = {{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {sizeof(FirmwareFileNode), 0}},
                           gOrvelFirmwareRecoveryAppGuid};
  EFI_DEVICE_PATH_PROTOCOL *path = AddDevicePathNode(volume_path, &node.Header);
  if (!path) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE image = nullptr;
  status = LoadChildImage(path, &image);
  bs->FreePool(path);
  if (EFI_ERROR(status)) return status;
  return StartChildImage(image);
}

}  // namespace

EFI_STATUS StartFirmwareRecoveryApplication() {
  ConnectGraphics(true, false);
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;
  status = EFI_NOT_FOUND;
  for (UINTN i = 0; handles && i < count; i++) {
    if (!VolumeHoldsApplication(handles[i])) continue;
    status = LoadAndStart(handles[i]);
    break;
  }
  if (handles) bs->FreePool(handles);
  return status;
}
