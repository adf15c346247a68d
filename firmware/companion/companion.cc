// The firmware companion: on standard UEFI firmware it provides what the maker's firmware would (protocols,
// machine set-up), then starts the loader from the booter volume beside its own ESP and reports how it ended.
#include "companion/boot_target.h"
#include "companion/console.h"
#include "efi/loaded_image.h"
#include "efi/status_names.h"
#include "efi/system_table.h"

namespace {

void PrintStatus(const char *prefix, EFI_STATUS status) {
  CompanionPrint(prefix);
  const char *name = EfiStatusNameOf(status);
  CompanionPrint(name ? name : "status");
  CompanionPrint(" (");
  CompanionPrintHex(status);
  CompanionPrint(")\n");
}

[[noreturn]] void PowerOff(EFI_SYSTEM_TABLE *st) {
  st->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  for (;;) __asm__ volatile("hlt");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CompanionMain(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *st) {
  CompanionConsoleInit(st);
  st->BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  CompanionPrint("companion: starting\n");

  EFI_STATUS status = CompanionInstallPlatformProtocols(st);
  if (EFI_ERROR(status)) PrintStatus("companion: could not install the platform protocols: ", status);

  BootTarget target;
  status = FindBootTarget(image_handle, st, &target);
  if (EFI_ERROR(status)) {
    PrintStatus("companion: no booter volume with the loader: ", status);
    PowerOff(st);
  }

  EFI_HANDLE loader = nullptr;
  status = st->BootServices->LoadImage(false, image_handle, target.ImagePath, nullptr, 0, &loader);
  if (EFI_ERROR(status)) {
    PrintStatus("companion: could not load the loader: ", status);
    PowerOff(st);
  }
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  if (!EFI_ERROR(st->BootServices->HandleProtocol(loader, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&image)))) {
    image->LoadOptions = target.LoadOptions;
    image->LoadOptionsSize = target.LoadOptionsSize;
  }

  status = st->BootServices->StartImage(loader, nullptr, nullptr);
  PrintStatus("companion: loader returned ", status);
  PowerOff(st);
}
