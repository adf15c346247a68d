#include "graphics/graphics_output.h"

#include "boot/boot_globals.h"
#include "lib/firmware_services.h"
#include "platform/framebuffer_info.h"

constinit BootScreen gBootScreen = {};

namespace {

// The console-output handle's protocol first: on a machine with several displays that is the one shown.
void *FindOutput(const EFI_GUID *guid) {
  void *interface = nullptr;
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (gFirmware.SystemTable && gFirmware.SystemTable->ConsoleOutHandle &&
      !EFI_ERROR(bs->HandleProtocol(gFirmware.SystemTable->ConsoleOutHandle, guid, &interface)) && interface)
    return interface;
  interface = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(guid, nullptr, &interface))) return nullptr;
  return interface;
}

UINT32 CountBits(UINT32 value) {
  UINT32 n = 0;
  // Each pass clears the lowest set bit, so the loop runs once per set bit: 1011 becomes 1010,
  // 1000, then 0, giving 3.
  for (; value; value &= value - 1) n++;
  return n;
}

}  // namespace

UINT32 GopBitsPerPixel(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  if (!info) return 0;
  switch (info->PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
    case PixelBlueGreenRedReserved8BitPerColor:
      return 32;
    case PixelBitMask: {
      const UINT32 bits = CountBits(info->PixelInformation.RedMask | info->PixelInformation.GreenMask |
                                    info->PixelInformation.BlueMask);
      // Rounds up to whole bytes: 5-5-5 masks have 15 bits, and (15 + 7) & ~7 is 16. Empty masks
      // give 0, which BindGraphicsOutput rejects like a Blt-only mode.
      return (bits + 7) & ~7u;
    }
    default:
      return 0;
  }
}

EFI_STATUS BindGraphicsOutput() {
  gBootScreen.Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(FindOutput(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID));
  // Drops a UGA pointer from an earlier binding, so at most one of the two protocols is set.
  gBootScreen.Uga = nullptr;
  if (gBootScreen.Gop) {
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gBootScreen.Gop->Mode;
    if (!mode || !mode->Info) return EFI_UNSUPPORTED;
    gBootScreen.Width = mode->Info->HorizontalResolution;
    gBootScreen.Height = mode->Info->VerticalResolution;
    gBootScreen.BitsPerPixel = GopBitsPerPixel(mode->Info);
    return gBootScreen.BitsPerPixel ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  gBootScreen.Uga = static_cast<EFI_UGA_DRAW_PROTOCOL *>(FindOutput(&EFI_UGA_DRAW_PROTOCOL_GUID));
  if (!gBootScreen.Uga) return EFI_UNSUPPORTED;
  UINT32 width = 0, height = 0, depth = 0, refresh = 0;
  EFI_STATUS status = gBootScreen.Uga->GetMode(gBootScreen.Uga, &width, &height, &depth, &refresh);
  if (EFI_ERROR(status)) return status;
  gBootScreen.Width = width;
  gBootScreen.Height = height;
  gBootScreen.BitsPerPixel = depth;
  return EFI_SUCCESS;
}

void ForgetGraphicsOutput() { gBootScreen = {}; }

EFI_STATUS ReadFrameBufferInfo() {
  if (gBootScreen.VideoInfoRead) return gBootScreen.FrameBufferBase ? EFI_SUCCESS : EFI_NOT_FOUND;
  gBootScreen.VideoInfoRead = true;
  if (gBootScreen.Gop && gBootScreen.Gop->Mode && gBootScreen.Gop->Mode->Info) {
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gBootScreen.Gop->Mode;
    // A row of more than 4 GiB is no frame buffer the kernel's 32-bit field could describe.
    const UINT64 row = static_cast<UINT64>(gBootScreen.BitsPerPixel / 8) * mode->Info->PixelsPerScanLine;
    gBootScreen.FrameBufferBase = row <= 0xFFFFFFFFull ? mode->FrameBufferBase : 0;
    gBootScreen.FrameBufferSize = mode->FrameBufferSize;
    gBootScreen.BytesPerRow = static_cast<UINT32>(row);
  } else {
    ORVEL_FRAMEBUFFER_INFO_PROTOCOL *info = nullptr;
    UINT32 size = 0, row = 0, width = 0, height = 0, depth = 0;
    EFI_PHYSICAL_ADDRESS base = 0;
    if (EFI_ERROR(gFirmware.BootServices->LocateProtocol(&gOrvelFrameBufferInfoProtocolGuid, nullptr,
                                                     reinterpret_cast<void **>(&info))) || !info ||
        EFI_ERROR(info->GetFrameBufferInfo(&base, &size, &row, &width, &height, &depth))) {
      base = 0;
    }
    gBootScreen.FrameBufferBase = base;
    if (base) {
      gBootScreen.FrameBufferSize = size;
      gBootScreen.BytesPerRow = row;
      gBootScreen.Width = width;
      gBootScreen.Height = height;
      gBootScreen.BitsPerPixel = depth;
    }
  }
  if (!gBootScreen.FrameBufferBase) {
    gBootScreen.FrameBufferSize = 0;
    gBootScreen.BytesPerRow = 0;
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FillRect(UINTN x, UINTN y, UINTN width, UINTN height) {
  const BootColor bg = gBoot.BackgroundColor;
  // Blt pixels are stored blue, green, red, reserved. The UGA pixel has the same four-byte layout,
  // which is what allows the cast below.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL pixel = {bg.Blue, bg.Green, bg.Red, 0};
  if (gBootScreen.Gop)
    return gBootScreen.Gop->Blt(gBootScreen.Gop, &pixel, EfiBltVideoFill, 0, 0, x, y, width, height, 0);
  if (gBootScreen.Uga)
    return gBootScreen.Uga->Blt(gBootScreen.Uga, reinterpret_cast<EFI_UGA_PIXEL *>(&pixel), EfiUgaVideoFill, 0, 0,
                                x, y, width, height, 0);
  return EFI_NOT_READY;
}

EFI_STATUS DrawImage(UINTN x, UINTN y, UINTN width, UINTN height, const UINT8 *pixels) {
  if (!pixels) return EFI_INVALID_PARAMETER;
  auto *buffer = const_cast<UINT8 *>(pixels);  // a buffer-to-video transfer only reads it
  if (gBootScreen.Gop)
    return gBootScreen.Gop->Blt(gBootScreen.Gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(buffer),
                                EfiBltBufferToVideo, 0, 0, x, y, width, height, 0);
  if (gBootScreen.Uga)
    return gBootScreen.Uga->Blt(gBootScreen.Uga, reinterpret_cast<EFI_UGA_PIXEL *>(buffer), EfiUgaBltBufferToVideo,
                                0, 0, x, y, width, height, 0);
  return EFI_NOT_READY;
}

void DrawImageCentred(UINTN width, UINTN height, const UINT8 *pixels) {
  // Must come before the subtractions, which are unsigned and would wrap for an image larger than
  // the screen. A 200-pixel image on a 1920-pixel row starts at (1920 - 200) / 2 = 860.
  if (width > gBootScreen.Width || height > gBootScreen.Height) return;
  DrawImage((gBootScreen.Width - width) / 2, (gBootScreen.Height - height) / 2, width, height, pixels);
}
