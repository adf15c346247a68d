#include "lib/child_image.h"

#include "efi/loaded_image.h"
#include "lib/firmware_services.h"

namespace {

// An application that ran is unloaded by the firmware when it ends; one that never started is still there.
void UnloadIfStillLoaded(EFI_HANDLE image) {
  void *loaded = nullptr;
  if (!image || EFI_ERROR(gFirmware.BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded)))
    return;
  gFirmware.BootServices->UnloadImage(image);
}

}  // namespace

EFI_STATUS LoadChildImage(EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *image) {
  if (!image) return EFI_INVALID_PARAMETER;
  *image = nullptr;
  EFI_HANDLE loaded = nullptr;
  EFI_STATUS status = gFirmware.BootServices->LoadImage(false, gFirmware.ImageHandle, path, nullptr, 0, &loaded);
  if (EFI_ERROR(status)) {
    if (status == EFI_SECURITY_VIOLATION) UnloadIfStillLoaded(loaded);
    return status;
  }
  *image = loaded;
  return status;
}

EFI_STATUS StartChildImage(EFI_HANDLE image) {
  EFI_STATUS status = gFirmware.BootServices->StartImage(image, nullptr, nullptr);
  if (EFI_ERROR(status)) UnloadIfStillLoaded(image);
  return status;
}
