#include "companion/driver_option.h"

#include "efi/loaded_image.h"
#include "lib/device_path_utils.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "lib/utf.h"

namespace {

constexpr UINT32 kLoadOptionActive = 1;
constexpr CHAR16 kDescription[] = u"Velmar companion";
constexpr UINTN kHeaderSize = 4 + 2 + sizeof(kDescription);
constexpr UINT32 kStored = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

}  // namespace

EFI_STATUS InstallDriverOption(EFI_HANDLE companion_image, EFI_SYSTEM_TABLE *st, const CHAR8 *path) {
  EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
  EFI_STATUS status = st->BootServices->HandleProtocol(companion_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                       reinterpret_cast<void **>(&self));
  if (EFI_ERROR(status)) return status;
  EFI_DEVICE_PATH_PROTOCOL *volume = HandleDevicePath(self->DeviceHandle);
  CHAR16 *name = DupUtf16FromUtf8(path, StringLength(path));
  EFI_DEVICE_PATH_PROTOCOL *file = volume && name ? MakeFilePathNode(volume, name) : nullptr;
  if (name) FreeTrackedPool(name);
  if (!file) return EFI_NOT_FOUND;
  UINTN path_size = GetDevicePathSize(file);
  UINT8 *option = path_size && path_size <= 0xFFFF ? static_cast<UINT8 *>(AllocateTrackedPool(kHeaderSize + path_size)) : nullptr;
  if (!option) {
    st->BootServices->FreePool(file);
    return EFI_OUT_OF_RESOURCES;
  }
  const UINT32 attributes = kLoadOptionActive;
  const UINT16 path_length = static_cast<UINT16>(path_size);
  __builtin_memcpy(option, &attributes, sizeof attributes);
  __builtin_memcpy(option + 4, &path_length, sizeof path_length);
  __builtin_memcpy(option + 6, kDescription, sizeof kDescription);
  __builtin_memcpy(option + kHeaderSize, file, path_size);
  st->BootServices->FreePool(file);
  status = st->RuntimeServices->SetVariable(u"Driver0000", &EFI_GLOBAL_VARIABLE, kStored, kHeaderSize + path_size, option);
  FreeTrackedPool(option);
  if (EFI_ERROR(status)) return status;
  const UINT16 order = 0;
  return st->RuntimeServices->SetVariable(u"DriverOrder", &EFI_GLOBAL_VARIABLE, kStored, sizeof order, const_cast<UINT16 *>(&order));
}
