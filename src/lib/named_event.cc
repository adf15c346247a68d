#include "lib/named_event.h"

#include "lib/firmware_services.h"

EFI_STATUS EfiLibNamedEventSignal(const EFI_GUID *guid) {
  if (!guid || !gFirmware.BootServices) return EFI_INVALID_PARAMETER;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = gFirmware.BootServices->InstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, nullptr);
  if (EFI_ERROR(status)) return status;
  return gFirmware.BootServices->UninstallProtocolInterface(handle, guid, nullptr);
}
