#include "boot/quiesce.h"

#include "boot/boot_globals.h"
#include "boot/platform_identity.h"
#include "efi/pci_io.h"
#include "handoff/platform_nodes.h"
#include "lib/device_path_utils.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"
#include "platform/device_quiesce.h"

namespace {

// "VMM" under a hypervisor, else the board identifier.
const CHAR8 *QuiesceIdentifier() {
  const CHAR8 *board_id = nullptr;
  // A failed lookup gives null, which is on no list, so nothing is stopped.
  return EFI_ERROR(GetBoardId(&board_id)) ? nullptr : board_id;
}

// True when every node of the device's path, compared by type, subtype and length and then its bytes, starts
// the boot device's path (or is all of it).
bool OnBootDevicePath(EFI_HANDLE device) {
  const EFI_DEVICE_PATH_PROTOCOL *path = HandleDevicePath(device);
  const EFI_DEVICE_PATH_PROTOCOL *boot = gBoot.BootDevicePath;
  if (!path || !boot) return false;
  for (; !IsEndOfDevicePath(path); path = NextDevicePathNode(path), boot = NextDevicePathNode(boot)) {
    // The boot path ended first, so the device lies below the boot device and not on the way to
    // it. A bridge or controller above the boot disk, in contrast, matches up to its own end and
    // returns true.
    if (IsEndOfDevicePath(boot)) return false;
    UINT16 length = DevicePathNodeLength(path);
    // A node shorter than its own header is malformed; with length 0 the walk would never advance.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    if (path->Type != boot->Type || path->SubType != boot->SubType || length != DevicePathNodeLength(boot)) return false;
    if (CompareMemory(path, boot, length) != 0) return false;
  }
  return true;
}

bool OpenedForController(EFI_BOOT_SERVICES *bs, EFI_HANDLE pci, EFI_HANDLE marker) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(bs->OpenProtocolInformation(pci, &EFI_PCI_IO_PROTOCOL_GUID, &entries, &count))) return false;
  bool found = false;
  for (UINTN i = 0; entries && i < count && !found; i++) found = entries[i].ControllerHandle == marker;
  if (entries) bs->FreePool(entries);
  return found;
}

// Drivers are detached first, so that none is still using the device when bus mastering goes. A
// failed disconnect is ignored and the bus-master bit is cleared regardless.
void StopDevice(EFI_BOOT_SERVICES *bs, EFI_HANDLE pci) {
  bs->DisconnectController(pci, nullptr, nullptr);
  EFI_PCI_IO_PROTOCOL *io = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(pci, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&io))) || !io) return;
  io->Attributes(io, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr);
}

}  // namespace

void QuiesceDevices(bool include_boot_device) {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (!bs || !BoardQuiescesDevices(QuiesceIdentifier())) return;
  EFI_HANDLE *markers = nullptr, *pci = nullptr;
  UINTN marker_count = 0, pci_count = 0;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &gOrvelDeviceQuiesceProtocolGuid, nullptr, &marker_count, &markers)))
    markers = nullptr, marker_count = 0;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &pci_count, &pci)))
    pci = nullptr, pci_count = 0;
  for (UINTN m = 0; markers && pci && m < marker_count; m++) {
    for (UINTN p = 0; p < pci_count; p++) {
      if (!OpenedForController(bs, pci[p], markers[m])) continue;
      if (!include_boot_device && OnBootDevicePath(pci[p])) continue;
      StopDevice(bs, pci[p]);
      break;
    }
  }
  if (pci) bs->FreePool(pci);
  if (markers) bs->FreePool(markers);
}
