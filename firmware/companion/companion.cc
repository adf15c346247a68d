// The firmware companion: on standard UEFI firmware it provides what the maker's firmware would (protocols,
// machine set-up), then starts the loader from the booter volume beside its own ESP and reports how it ended.
#include "common/event_protocol_stub.h"
#include "common/live_key_state.h"
#include "common/pointer_bridge.h"
#include "common/usb_tablet.h"
#include "companion/boot_target.h"
#include "companion/device_quiesce_marker.h"
#include "companion/event_protocol_service.h"
#include "companion/firmware_tables_report.h"
#include "companion/hibernate_block_reader.h"
#include "companion/identity_report.h"
#include "companion/machine_description.h"
#include "companion/network_device.h"
#include "companion/ui_scale_variable.h"
#include "common/platform_data_protocols.h"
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

// Input as the maker's firmware offers it: an event protocol too old to use (unless the description asks for a
// usable one), so the loader polls the pointer
// devices (USB tablets driven here when the firmware has no driver for them, and bridged to simple pointers) and a key state fed by the console's keyboard.
// With a usable event protocol asked for, that protocol reads the keyboard's strokes and the key state reports
// only the keys held at start, so that no stroke is split between two readers.
void InstallInputProtocols(EFI_SYSTEM_TABLE *st, UINT64 event_revision) {
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *input = nullptr;
  if (EFI_ERROR(st->BootServices->HandleProtocol(st->ConsoleInHandle, &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID,
                                                 reinterpret_cast<void **>(&input))))
    input = nullptr;
  EFI_STATUS status = InstallLiveKeyState(st->BootServices, event_revision ? nullptr : input);
  if (EFI_ERROR(status)) PrintStatus("no live key state:", status);
  ConnectUsbControllers(st->BootServices);
  UINTN tablets = 0;
  if (!EFI_ERROR(InstallUsbTablets(st->BootServices, &tablets))) ConsolePrint("companion: %ld USB tablet(s) started\n", tablets);
  UINTN bridged = 0;
  if (!EFI_ERROR(InstallPointerBridges(st->BootServices, &bridged)))
    ConsolePrint("companion: %ld absolute pointer(s) seen as simple pointers\n", bridged);
  // After the tablets, whose absolute pointers the event protocol reads.
  status = event_revision ? InstallEventProtocolService(st->BootServices, event_revision, input)
                          : InstallEventProtocolStub(st->BootServices);
  if (EFI_ERROR(status)) PrintStatus("no event protocol:", status);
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
  EFI_STATUS status = ApplyMachineDescription(image_handle, st, network, &boot);
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) PrintStatus("machine description not applied:", status);
  InstallInputProtocols(st, boot.EventProtocolRevision);
  SetUIScaleFromGraphicsMode(st);

  UINTN marked = 0;
  if (!EFI_ERROR(InstallDeviceQuiesceMarkers(st->BootServices, &marked)))
    ConsolePrint("companion: %ld NVMe controller(s) marked for quiescing\n", marked);
  UINTN readers = 0;
  if (!EFI_ERROR(InstallHibernateBlockReaders(st->BootServices, &readers)))
    ConsolePrint("companion: hibernation block reader on %ld NVMe disk(s)\n", readers);

  // Standard firmware keeps no device properties; the loader expects the store to exist.
  status = InstallDeviceProperties(st->BootServices);
  if (EFI_ERROR(status)) PrintStatus("device properties not installed:", status);

  BootTarget target;
  const CHAR16 *path = boot.Path ? boot.Path : boot.Network ? kDefaultNetworkLoaderPath : kDefaultLoaderPath;
  status = boot.Network ? FindNetworkTarget(st, network, path, &target)
                        : FindBootTarget(image_handle, st, boot.Partition, path, &target);
  if (EFI_ERROR(status)) {
    PrintStatus(boot.Network ? "no network boot device:" : "no booter volume with the loader:", status);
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

  // As late as possible, so that the list is the one the loader finds.
  ReportFirmwareTables(st);
  status = st->BootServices->StartImage(loader, nullptr, nullptr);
  PrintStatus("loader returned", status);
  ReportPlatformIdentity(st);
  PowerOff(st);
}
