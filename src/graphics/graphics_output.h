// The screen the boot graphics draw on: the graphics output protocol (or UGA on older firmware), its size and
// depth, the linear frame buffer behind it, and the two block transfers every drawing uses.
#pragma once

#include "efi/graphics_output.h"
#include "efi/uga_draw.h"

struct BootScreen {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop;
  EFI_UGA_DRAW_PROTOCOL *Uga;    // only when there is no GOP
  UINT32 Width, Height;          // pixels
  UINT32 BitsPerPixel;
  // The frame buffer, once described (GetVideoInfo); all zero when unknown.
  bool VideoInfoRead;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINT64 FrameBufferSize;
  UINT32 BytesPerRow;
};

extern BootScreen gBootScreen;

// Binds the GOP of the console-output handle (or any GOP), else a UGA draw protocol the same way, and takes
// width, height and depth from its current mode.
//   EFI_SUCCESS       bound
//   EFI_UNSUPPORTED   no output, or a Blt-only pixel format (depth 0)
//   other             the mode query's status
EFI_STATUS BindGraphicsOutput();
// Forgets the output and the frame-buffer description (a new machine, in tests).
void ForgetGraphicsOutput();
// Depth of a GOP mode: 32 for the 8-bit formats, the bits of the colour masks rounded up to bytes for a bit
// mask, 0 for Blt-only.
UINT32 GopBitsPerPixel(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info);

// The frame buffer: from the GOP mode, or without GOP from the maker's frame-buffer-information protocol. Done
// once; a failure leaves every field zero. EFI_NOT_FOUND when there is none.
EFI_STATUS ReadFrameBufferInfo();

// A fill with the background colour; nothing without an output.
EFI_STATUS FillRect(UINTN x, UINTN y, UINTN width, UINTN height);
// Width x height Blt pixels to the screen at (x, y), from (0, 0) of the buffer with delta 0.
EFI_STATUS DrawImage(UINTN x, UINTN y, UINTN width, UINTN height, const UINT8 *pixels);
// Draws centred when the image fits the screen; nothing otherwise.
void DrawImageCentred(UINTN width, UINTN height, const UINT8 *pixels);
