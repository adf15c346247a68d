// The firmware companion: on standard UEFI firmware it provides what the maker's firmware would (protocols,
// machine set-up), then starts the loader from the booter volume beside its own ESP and reports how it ended.
#include "companion/boot_target.h"
#include "companion/firmware_tables_report.h"
#include "companion/identity_report.h"
#include "companion/machine_description.h"
#include "companion/machine_setup.h"
#include "companion/network_device.h"
#include "efi/loaded_image.h"
#include "efi/status_names.h"
#include "efi/system_table.h"
#include "lib/console.h"
#include "lib/driver_lib.h"

namespace {

[[noreturn]] void PowerOff(EFI_SYSTEM_TABLE *st) {
  st->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  for (;;) __asm__ volatile("hlt");
}

NetworkDevice gNetworkDevice;

// The maker's network load-file protocol on the NIC the firmware booted the companion from, and the loader's path
// on the boot server.
EFI_STATUS FindNetworkTarget(EFI_SYSTEM_TABLE *st, NetworkDevice *network, const CHAR16 *path, BootTarget *target) {
  if (!network) return EFI_NOT_FOUND;
  EFI_STATUS status = InstallNetworkDevice(st, network);
  if (EFI_ERROR(status)) return status;
  target->Volume = network->Handle;
  return AppendFilePath(st, network->DevicePath, path, &target->ImagePath);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CompanionMain(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *st) {
  // The loader's runtime library (console, tracked memory, property lists) serves the companion too.
  EfiInitializeDriverLib(image_handle, st);
  st->BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  ConsolePrint("companion: starting\n");

  // Fetched by the firmware's own PXE boot, the companion finds everything else on the same server.
  NetworkDevice *network = EFI_ERROR(OpenNetworkDevice(st, image_handle, &gNetworkDevice)) ? nullptr : &gNetworkDevice;
  MachineBoot boot = {};
  SetUpMachine(image_handle, st, network, &boot, false);

  BootTarget target;
  const CHAR16 *path = boot.Path ? boot.Path : boot.Network ? kDefaultNetworkLoaderPath : kDefaultLoaderPath;
  EFI_STATUS status = boot.Network ? FindNetworkTarget(st, network, path, &target)
                        : FindBootTarget(image_handle, st, boot.Partition, path, &target);
  if (EFI_ERROR(status)) {
    PrintCompanionStatus(boot.Network ? "no network boot device:" : "no booter volume with the loader:", status);
    PowerOff(st);
  }

  EFI_HANDLE loader = nullptr;
  status = st->BootServices->LoadImage(false, image_handle, target.ImagePath, nullptr, 0, &loader);
  if (EFI_ERROR(status)) {
    PrintCompanionStatus("could not load the loader:", status);
    PowerOff(st);
  }
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  if (boot.Options &&
      !EFI_ERROR(st->BootServices->HandleProtocol(loader, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&image)))) {
    image->LoadOptions = boot.Options;
    image->LoadOptionsSize = boot.OptionsSize;
  }

  // As late as possible, so that the list is the one the loader finds.
  ReportFirmwareTables(st);
  status = st->BootServices->StartImage(loader, nullptr, nullptr);
  PrintCompanionStatus("loader returned", status);
  ReportPlatformIdentity(st);
  PowerOff(st);
}
