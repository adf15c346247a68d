// The UEFI image entry of the loader.
#include "boot/boot_globals.h"
#include "efi/simple_text_out.h"

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  gBoot.SystemTable = system_table;
  gBoot.BootServices = system_table->BootServices;
  gBoot.RuntimeServices = system_table->RuntimeServices;
  gBoot.ImageHandle = image_handle;
  if (system_table->ConOut) system_table->ConOut->OutputString(system_table->ConOut, u"Velmar boot loader started\r\n");
  gBoot.BootServices->Exit(image_handle, EFI_ABORTED, 0, nullptr);
  return EFI_ABORTED;
}
