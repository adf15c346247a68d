#include "companion/display_edid.h"

#include "companion/gamma_screen.h"
#include "efi/device_path.h"
#include "efi/edid.h"
#include "efi/pci_io.h"

namespace {

constexpr UINT16 kQemuVgaVendor = 0x1234, kQemuVgaDevice = 0x1111;
constexpr UINT8 kQemuVgaRegisterBar = 2;  // the EDID is at its offset 0
constexpr UINT8 kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

UINT8 gEdid[EDID_BLOCK_SIZE];
EFI_EDID_DISCOVERED_PROTOCOL gDiscovered = {EDID_BLOCK_SIZE, gEdid};
EFI_EDID_ACTIVE_PROTOCOL gActive = {EDID_BLOCK_SIZE, gEdid};

// The PCI device under the display's path: the graphics output is its child.
EFI_PCI_IO_PROTOCOL *DisplayPciIo(EFI_BOOT_SERVICES *bs, EFI_HANDLE display) {
  void *path = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(display, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path)) || !path) return nullptr;
  auto *rest = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
  EFI_HANDLE device = nullptr;
  void *pci = nullptr;
  if (EFI_ERROR(bs->LocateDevicePath(&EFI_PCI_IO_PROTOCOL_GUID, &rest, &device)) ||
      EFI_ERROR(bs->HandleProtocol(device, &EFI_PCI_IO_PROTOCOL_GUID, &pci)))
    return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL *>(pci);
}

}  // namespace

EFI_STATUS InstallDisplayEdid(EFI_BOOT_SERVICES *bs, UINT32 *vendor, UINT32 *product) {
  if (!bs || !vendor || !product) return EFI_INVALID_PARAMETER;
  void *active = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&EFI_EDID_ACTIVE_PROTOCOL_GUID, nullptr, &active)) && active)
    return EFI_ALREADY_STARTED;
  EFI_HANDLE display = DisplayOutputHandle(bs);
  EFI_PCI_IO_PROTOCOL *pci = display ? DisplayPciIo(bs, display) : nullptr;
  UINT16 ids[2] = {};
  if (!pci || EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint16, 0, 2, ids)) || ids[0] != kQemuVgaVendor ||
      ids[1] != kQemuVgaDevice)
    return EFI_NOT_FOUND;
  if (EFI_ERROR(pci->Mem.Read(pci, EfiPciIoWidthUint8, kQemuVgaRegisterBar, 0, EDID_BLOCK_SIZE, gEdid)) ||
      __builtin_memcmp(gEdid, kEdidHeader, sizeof kEdidHeader) != 0)
    return EFI_NOT_FOUND;
  gEdid[EDID_OFFSET_EXTENSIONS] = 0;  // only the base block is kept
  UINT8 sum = 0;
  for (UINTN i = 0; i + 1 < EDID_BLOCK_SIZE; i++) sum = static_cast<UINT8>(sum + gEdid[i]);
  gEdid[EDID_BLOCK_SIZE - 1] = static_cast<UINT8>(-sum);
  EFI_STATUS status = bs->InstallProtocolInterface(&display, &EFI_EDID_DISCOVERED_PROTOCOL_GUID,
                                                   EFI_NATIVE_INTERFACE, &gDiscovered);
  if (EFI_ERROR(status)) return status;
  status = bs->InstallProtocolInterface(&display, &EFI_EDID_ACTIVE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gActive);
  if (EFI_ERROR(status)) return status;
  *vendor = static_cast<UINT32>(gEdid[EDID_OFFSET_VENDOR]) << 8 | gEdid[EDID_OFFSET_VENDOR + 1];
  *product = gEdid[EDID_OFFSET_PRODUCT] | static_cast<UINT32>(gEdid[EDID_OFFSET_PRODUCT + 1]) << 8;
  return EFI_SUCCESS;
}
