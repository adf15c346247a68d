#include "companion/machine_setup.h"

#include "common/event_protocol_stub.h"
#include "common/live_key_state.h"
#include "common/platform_data_protocols.h"
#include "common/pointer_bridge.h"
#include "common/usb_tablet.h"
#include "companion/device_quiesce_marker.h"
#include "companion/event_protocol_service.h"
#include "companion/hibernate_block_reader.h"
#include "companion/ui_scale_variable.h"
#include "efi/status_names.h"
#include "lib/console.h"

namespace {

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
  if (EFI_ERROR(status)) PrintCompanionStatus("no live key state:", status);
  ConnectUsbControllers(st->BootServices);
  UINTN tablets = 0;
  if (!EFI_ERROR(InstallUsbTablets(st->BootServices, &tablets))) ConsolePrint("companion: %ld USB tablet(s) started\n", tablets);
  UINTN bridged = 0;
  if (!EFI_ERROR(InstallPointerBridges(st->BootServices, &bridged)))
    ConsolePrint("companion: %ld absolute pointer(s) seen as simple pointers\n", bridged);
  // After the tablets, whose absolute pointers the event protocol reads.
  status = event_revision ? InstallEventProtocolService(st->BootServices, event_revision, input)
                          : InstallEventProtocolStub(st->BootServices);
  if (EFI_ERROR(status)) PrintCompanionStatus("no event protocol:", status);
}

}  // namespace

void PrintCompanionStatus(const char *what, EFI_STATUS status) {
  const char *name = EfiStatusNameOf(status);
  ConsolePrint("companion: %s %s (0x%016lX)\n", what, name ? name : "status", status);
}

void SetUpMachine(EFI_HANDLE companion_image, EFI_SYSTEM_TABLE *st, NetworkDevice *network, MachineBoot *boot,
                  bool as_driver) {
  EFI_STATUS status = ApplyMachineDescription(companion_image, st, network, boot, as_driver);
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) PrintCompanionStatus("machine description not applied:", status);
  InstallInputProtocols(st, boot->EventProtocolRevision);
  SetUIScaleFromGraphicsMode(st);

  UINTN marked = 0;
  if (!EFI_ERROR(InstallDeviceQuiesceMarkers(st->BootServices, &marked)))
    ConsolePrint("companion: %ld NVMe controller(s) marked for quiescing\n", marked);
  UINTN readers = 0;
  if (!EFI_ERROR(InstallHibernateBlockReaders(st->BootServices, &readers)))
    ConsolePrint("companion: hibernation block reader on %ld NVMe disk(s)\n", readers);

  // Standard firmware keeps no device properties; the loader expects the store to exist.
  status = InstallDeviceProperties(st->BootServices);
  if (EFI_ERROR(status)) PrintCompanionStatus("device properties not installed:", status);
}
