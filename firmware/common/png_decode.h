// PNG decoding for firmware that has no decoder of its own: every colour type and bit depth of the format,
// both interlace methods, the palette and single-colour transparency (the decoding itself is Debian's
// stb_image). Pixels come out as the loader draws them: blue, green, red and transparency (0 opaque, 255
// invisible).
#pragma once

#include "efi/system_table.h"

struct PngImageInfo {
  UINT32 Width;
  UINT32 Height;
};

// The largest image decoded: a side and the pixel count, far above any screen, so that a header's sizes
// cannot ask for more memory than firmware has.
constexpr UINT32 kPngMaxSide = 16384;
constexpr UINT64 kPngMaxPixels = 64ull << 20;

// EFI_SUCCESS and the size when the header describes an image this decoder reads; EFI_UNSUPPORTED otherwise.
EFI_STATUS PngReadInfo(const UINT8 *data, UINTN size, PngImageInfo *info);

// The whole image in a pool block (boot-services data) the caller frees, Width x Height x 4 bytes.
// EFI_UNSUPPORTED for anything that is not a well-formed PNG (bad signature, chunk lengths or CRCs, a damaged
// compressed stream, too little image data) and when memory runs out.
EFI_STATUS PngDecode(EFI_BOOT_SERVICES *bs, const UINT8 *data, UINTN size, UINT8 **pixels, UINTN *pixelsSize, PngImageInfo *info);
