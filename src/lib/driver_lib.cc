/*
 * Fills the gBoot fields that later firmware calls read; a null system table is rejected before
 * gBoot is touched.
 */
#include "lib/driver_lib.h"

#include "boot/boot_globals.h"

EFI_STATUS EfiInitializeDriverLib(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  if (!system_table) return EFI_INVALID_PARAMETER;
  gBoot.SystemTable = system_table;
  gBoot.BootServices = system_table->BootServices;
  gBoot.RuntimeServices = system_table->RuntimeServices;
  return EFI_SUCCESS;
}
