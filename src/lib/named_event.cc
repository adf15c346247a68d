/*
 * Fires the notifications for a protocol GUID by installing it briefly through the boot services.
 */
#include "lib/named_event.h"

#include "boot/boot_globals.h"

EFI_STATUS EfiLibNamedEventSignal(const EFI_GUID *guid) {
  if (!guid || !gBoot.BootServices) return EFI_INVALID_PARAMETER;
  // Null asks for a new handle, which the uninstall then needs.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = gBoot.BootServices->InstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, nullptr);
  if (EFI_ERROR(status)) return status;
  return gBoot.BootServices->UninstallProtocolInterface(handle, guid, nullptr);
}
