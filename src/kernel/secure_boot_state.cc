#include "kernel/secure_boot_state.h"

#include "lib/firmware_services.h"

bool SecureBootEnabled() {
  UINT8 value[8] = {};
  UINTN size = sizeof value;
  EFI_STATUS status =
      gFirmware.RuntimeServices->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, value);
  if (status == EFI_NOT_FOUND) return false;
  if (EFI_ERROR(status) || size != 1) return true;
  return value[0] != 0;
}
