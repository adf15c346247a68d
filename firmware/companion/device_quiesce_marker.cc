#include "companion/device_quiesce_marker.h"

#include "companion/serial_port.h"
#include "efi/device_path.h"
#include "efi/pci_io.h"
#include "lib/device_path_utils.h"
#include "platform/device_quiesce.h"

namespace {

constexpr UINTN kMaxMarked = 4;
constexpr UINT32 kPciCommandOffset = 4;
constexpr UINT16 kPciCommandBusMaster = 1 << 2;
constexpr UINT32 kPciClassOffset = 8;
constexpr UINT32 kNvmeClass = 0x010802;  // mass storage, non-volatile memory, NVM Express

struct Marked {
  EFI_PCI_IO_PROTOCOL *PciIo;
  UINTN Bus, Device, Function;
};

Marked gMarked[kMaxMarked];
UINTN gMarkedCount;
EFI_EVENT gExitEvent;

VOID EFIAPI ReportAtExit(EFI_EVENT, VOID *) {
  for (UINTN i = 0; i < gMarkedCount; i++) {
    const Marked &m = gMarked[i];
    UINT16 command = 0;
    const bool read = !EFI_ERROR(m.PciIo->Pci.Read(m.PciIo, EfiPciIoWidthUint16, kPciCommandOffset, 1, &command));
    // Straight to the UART: at ExitBootServices no console service may be used.
    SerialPortLine("companion: at exit, NVMe controller %02lx:%02lx.%lx bus master %s", m.Bus, m.Device, m.Function,
                   !read ? "unknown" : (command & kPciCommandBusMaster) ? "on" : "off");
  }
}

bool IsNvmeController(EFI_PCI_IO_PROTOCOL *io) {
  UINT32 class_word = 0;
  if (EFI_ERROR(io->Pci.Read(io, EfiPciIoWidthUint32, kPciClassOffset, 1, &class_word))) return false;
  return (class_word >> 8) == kNvmeClass;
}

}  // namespace

EFI_STATUS InstallDeviceQuiesceMarkers(EFI_BOOT_SERVICES *bs, UINTN *count) {
  *count = 0;
  UINTN handles = 0;
  EFI_HANDLE *buffer = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &handles, &buffer)))
    return EFI_NOT_FOUND;
  for (UINTN i = 0; i < handles && gMarkedCount < kMaxMarked; i++) {
    EFI_PCI_IO_PROTOCOL *io = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(buffer[i], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&io))) ||
        !IsNvmeController(io))
      continue;
    // The maker's firmware runs its storage drivers on every controller; standard firmware may have left one
    // unconnected that it does not boot from. The marker is then the PCI handle itself: the driver's open
    // entry names it as the controller.
    EFI_HANDLE handle = buffer[i];
    bs->ConnectController(handle, nullptr, nullptr, true);
    if (EFI_ERROR(bs->InstallProtocolInterface(&handle, &gOrvelDeviceQuiesceProtocolGuid, EFI_NATIVE_INTERFACE, nullptr)))
      continue;
    Marked &m = gMarked[gMarkedCount++];
    UINTN segment = 0;
    m.PciIo = io;
    io->GetLocation(io, &segment, &m.Bus, &m.Device, &m.Function);
  }
  bs->FreePool(buffer);
  if (!gMarkedCount) return EFI_NOT_FOUND;
  if (!gExitEvent) bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, ReportAtExit, nullptr, &gExitEvent);
  *count = gMarkedCount;
  return EFI_SUCCESS;
}
