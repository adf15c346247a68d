/*
 * Reports the motion between two absolute positions as simple-pointer movement, keeping a record
 * of where the loader's pointer was last put. InstallPointerBridges chooses the handles, has
 * PointerBridgeMake fill one static record for each, and publishes it; BridgeReset and
 * BridgeGetState find the record again from the protocol address. The first usable read after a
 * reset pushes the pointer into the corner, and later reads move it from there, so the stored
 * place and buttons must match what was last reported. ConnectUsbControllers belongs before that
 * search, since it makes drivers bind.
 */
#include "common/pointer_bridge.h"

#include "efi/device_path.h"
#include "efi/graphics_output.h"
#include "efi/pci_io.h"

namespace {

struct PointerBridge {
  EFI_SIMPLE_POINTER_PROTOCOL simple;  // first: the protocol's address is the record's
  EFI_SIMPLE_POINTER_MODE mode;
  // Null marks a free slot, which Record refuses.
  EFI_ABSOLUTE_POINTER_PROTOCOL *absolute;
  // Stays null for a record made by PointerBridgeMake alone; ReadScreen then does nothing and the
  // given size holds.
  EFI_BOOT_SERVICES *bs;
  INT32 width, height;         // the screen the positions map onto; 0 until known
  // Kept because the homing read uses up a device report without moving to it; the next read still
  // needs that position.
  EFI_ABSOLUTE_POINTER_STATE last;
  bool fresh;                  // a position arrived since the reset
  bool homed;                  // the loader's pointer was pushed to the top-left corner, so its place is known
  INT64 x, y;                  // the loader's pointer as moved by us
  bool left, right;            // buttons as last reported
};

constinit PointerBridge gBridges[kMaxBridgedPointers] = {};

PointerBridge *Record(EFI_SIMPLE_POINTER_PROTOCOL *simple) {
  for (PointerBridge &b : gBridges)
    if (&b.simple == simple && b.absolute) return &b;
  return nullptr;
}

// Any failure leaves the old size in place, so callers test width and height instead of a status.
VOID ReadScreen(PointerBridge *b) {
  if (!b->bs) return;
  VOID *gop = nullptr;
  if (EFI_ERROR(b->bs->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &gop)) || !gop) return;
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(gop)->Mode;
  if (!mode || !mode->Info) return;
  b->width = static_cast<INT32>(mode->Info->HorizontalResolution);
  b->height = static_cast<INT32>(mode->Info->VerticalResolution);
}

// A position on the absolute axis [low, high] as a pixel of [0, pixels).
INT64 ToPixel(UINT64 value, UINT64 low, UINT64 high, INT32 pixels) {
  // Also keeps the division below away from a zero range.
  if (pixels <= 1 || high <= low) return 0;
  if (value <= low) return 0;
  if (value >= high) return pixels - 1;
  // Half the range is added to round to the nearest pixel: 16384 on an axis of 0 to 32767 with
  // 1024 pixels gives 512, where plain division would give 511.
  return static_cast<INT64>(((value - low) * static_cast<UINT64>(pixels - 1) + (high - low) / 2) / (high - low));
}

INT32 Counts(INT64 pixels) { return static_cast<INT32>(pixels * kBridgeCountsPerPixel); }

EFI_STATUS EFIAPI BridgeReset(EFI_SIMPLE_POINTER_PROTOCOL *simple, BOOLEAN extended) {
  PointerBridge *b = Record(simple);
  if (!b) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = b->absolute->Reset ? b->absolute->Reset(b->absolute, extended) : EFI_SUCCESS;
  // Cleared even when the device's reset failed, so the next position homes the pointer again.
  b->fresh = b->homed = b->left = b->right = false;
  b->x = b->y = 0;
  ReadScreen(b);
  return EFI_ERROR(status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BridgeGetState(EFI_SIMPLE_POINTER_PROTOCOL *simple, EFI_SIMPLE_POINTER_STATE *state) {
  PointerBridge *b = Record(simple);
  if (!b || !state) return EFI_INVALID_PARAMETER;
  EFI_ABSOLUTE_POINTER_STATE now = {};
  EFI_STATUS status = b->absolute->GetState(b->absolute, &now);
  if (status == EFI_SUCCESS) {
    b->last = now;
    b->fresh = true;
  } else if (status != EFI_NOT_READY) {
    return EFI_DEVICE_ERROR;
  }
  // A device with nothing new does not end the read, because a stored position may still wait to
  // be reported after homing.
  if (!b->fresh) return EFI_NOT_READY;
  if (!b->width || !b->height) ReadScreen(b);
  if (!b->width || !b->height) return EFI_NOT_READY;

  *state = {};
  // For a screen 1024 pixels wide the push is -1025 pixels, or -32800 counts. The real position
  // follows with the next read.
  if (!b->homed) {
    // Whatever the loader did with its pointer, a push past the corner puts it at (0, 0).
    state->RelativeMovementX = Counts(-static_cast<INT64>(b->width) - 1);
    state->RelativeMovementY = Counts(-static_cast<INT64>(b->height) - 1);
    // The old button state goes out here, so a new press is reported only once the pointer has
    // reached its place.
    state->LeftButton = b->left;
    state->RightButton = b->right;
    b->homed = true;
    b->x = b->y = 0;
    return EFI_SUCCESS;
  }
  const EFI_ABSOLUTE_POINTER_MODE *mode = b->absolute->Mode;
  if (!mode) return EFI_NOT_READY;
  INT64 x = ToPixel(b->last.CurrentX, mode->AbsoluteMinX, mode->AbsoluteMaxX, b->width);
  INT64 y = ToPixel(b->last.CurrentY, mode->AbsoluteMinY, mode->AbsoluteMaxY, b->height);
  bool left = (b->last.ActiveButtons & EFI_ABSP_TouchActive) != 0;
  bool right = (b->last.ActiveButtons & EFI_ABS_AltActive) != 0;
  // A button change alone passes this test and is reported with zero motion.
  if (x == b->x && y == b->y && left == b->left && right == b->right) return EFI_NOT_READY;
  state->RelativeMovementX = Counts(x - b->x);
  state->RelativeMovementY = Counts(y - b->y);
  state->LeftButton = left;
  state->RightButton = right;
  b->x = x;
  b->y = y;
  b->left = left;
  b->right = right;
  return EFI_SUCCESS;
}

bool HasDevicePath(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle) {
  VOID *path = nullptr;
  return !EFI_ERROR(bs->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path)) && path;
}

constexpr UINT32 kPciClassCodeOffset = 0x09;
constexpr UINT8 kPciClassSerialBus = 0x0C;
constexpr UINT8 kPciSubclassUsb = 0x03;

}  // namespace

EFI_SIMPLE_POINTER_PROTOCOL *PointerBridgeMake(UINTN slot, EFI_ABSOLUTE_POINTER_PROTOCOL *absolute, INT32 width,
                                               INT32 height) {
  if (slot >= kMaxBridgedPointers || !absolute || !absolute->GetState) return nullptr;
  PointerBridge *b = &gBridges[slot];
  *b = {};
  b->absolute = absolute;
  b->width = width > 0 ? width : 0;
  b->height = height > 0 ? height : 0;
  b->mode = {kBridgeResolution, kBridgeResolution, 0, true, true};
  // The wait event is the device's own, so waiting on the bridge means waiting on the absolute
  // pointer.
  b->simple = {BridgeReset, BridgeGetState, absolute->WaitForInput, &b->mode};
  return &b->simple;
}

VOID ConnectUsbControllers(EFI_BOOT_SERVICES *bs) {
  if (!bs) return;
  UINTN n = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &n, &handles))) return;
  for (UINTN i = 0; i < n; i++) {
    VOID *pci = nullptr;
    UINT8 classCode[3] = {};  // programming interface, subclass, base class
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_PCI_IO_PROTOCOL_GUID, &pci)) || !pci) continue;
    EFI_PCI_IO_PROTOCOL *io = static_cast<EFI_PCI_IO_PROTOCOL *>(pci);
    if (EFI_ERROR(io->Pci.Read(io, EfiPciIoWidthUint8, kPciClassCodeOffset, 3, classCode))) continue;
    // The programming interface is not compared, so every kind of USB host controller matches. The
    // connection is recursive, to reach devices below the controller.
    if (classCode[2] == kPciClassSerialBus && classCode[1] == kPciSubclassUsb)
      bs->ConnectController(handles[i], nullptr, nullptr, true);
  }
  bs->FreePool(handles);
}

EFI_STATUS InstallPointerBridges(EFI_BOOT_SERVICES *bs, UINTN *count) {
  if (!bs || !count) return EFI_INVALID_PARAMETER;
  *count = 0;
  UINTN n = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_ABSOLUTE_POINTER_PROTOCOL_GUID, nullptr, &n, &handles);
  if (EFI_ERROR(status)) return status;
  // A pointer without a device path is the console's merge of every real one: bridging it and the devices too
  // would move the loader's pointer twice.
  bool merged = false;
  for (UINTN i = 0; i < n; i++) merged |= !HasDevicePath(bs, handles[i]);
  // *count is also the slot index: a handle that fails leaves its slot to the next one.
  for (UINTN i = 0; i < n && *count < kMaxBridgedPointers; i++) {
    if (merged && HasDevicePath(bs, handles[i])) continue;
    VOID *absolute = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_ABSOLUTE_POINTER_PROTOCOL_GUID, &absolute)) || !absolute) continue;
    EFI_SIMPLE_POINTER_PROTOCOL *simple =
        PointerBridgeMake(*count, static_cast<EFI_ABSOLUTE_POINTER_PROTOCOL *>(absolute), 0, 0);
    if (!simple) continue;
    // Set after PointerBridgeMake, which clears the whole record. The size was passed as 0, so the
    // screen is looked up at the first reset or read.
    gBridges[*count].bs = bs;
    EFI_HANDLE handle = nullptr;
    if (EFI_ERROR(bs->InstallProtocolInterface(&handle, &EFI_SIMPLE_POINTER_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, simple))) {
      gBridges[*count] = {};
      continue;
    }
    (*count)++;
  }
  bs->FreePool(handles);
  return *count ? EFI_SUCCESS : EFI_NOT_FOUND;
}
