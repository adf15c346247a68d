// The firmware companion: on standard UEFI firmware it provides what the maker's firmware would (protocols,
// machine set-up), then starts the loader from the booter volume beside its own ESP and reports how it ended.
#include "companion/boot_target.h"
#include "companion/machine_description.h"
#include "efi/loaded_image.h"
#include "efi/status_names.h"
#include "efi/system_table.h"
#include "lib/console.h"
#include "lib/driver_lib.h"

namespace {

void PrintStatus(const char *what, EFI_STATUS status) {
  const char *name = EfiStatusNameOf(status);
  ConsolePrint("companion: %s %s (0x%016lX)\n", what, name ? name : "status", status);
}

[[noreturn]] void PowerOff(EFI_SYSTEM_TABLE *st) {
  st->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  for (;;) __asm__ volatile("hlt");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CompanionMain(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *st) {
  // The loader's runtime library (console, tracked memory, property lists) serves the companion too.
  EfiInitializeDriverLib(image_handle, st);
  st->BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  ConsolePrint("companion: starting\n");

  MachineBoot boot;
  EFI_STATUS status = ApplyMachineDescription(image_handle, st, &boot);
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) PrintStatus("machine description not applied:", status);

  BootTarget target;
  status = FindBootTarget(image_handle, st, boot.Partition, boot.Path ? boot.Path : kDefaultLoaderPath, &target);
  if (EFI_ERROR(status)) {
    PrintStatus("no booter volume with the loader:", status);
    PowerOff(st);
  }

  EFI_HANDLE loader = nullptr;
  status = st->BootServices->LoadImage(false, image_handle, target.ImagePath, nullptr, 0, &loader);
  if (EFI_ERROR(status)) {
    PrintStatus("could not load the loader:", status);
    PowerOff(st);
  }
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  if (boot.Options &&
      !EFI_ERROR(st->BootServices->HandleProtocol(loader, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&image)))) {
    image->LoadOptions = boot.Options;
    image->LoadOptionsSize = boot.OptionsSize;
  }

  status = st->BootServices->StartImage(loader, nullptr, nullptr);
  PrintStatus("loader returned", status);
  PowerOff(st);
}
