#include "lib/driver_lib.h"

#include "lib/firmware_services.h"

EFI_STATUS EfiInitializeDriverLib(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  if (!system_table) return EFI_INVALID_PARAMETER;
  gFirmware.SystemTable = system_table;
  gFirmware.BootServices = system_table->BootServices;
  gFirmware.RuntimeServices = system_table->RuntimeServices;
  return EFI_SUCCESS;
}
