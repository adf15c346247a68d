// A PNG decoder (ISO/IEC 15948, inflate of RFC 1951 inside the zlib stream of RFC 1950) for the image-conversion
// protocol on firmware without one. Reads 8-bit grey, grey with alpha, RGB and RGBA, and palette images of 1, 2,
// 4 or 8 bits with their tRNS chunk; interlaced and 16-bit images are refused. Every length is checked.
#pragma once

#include "efi/system_table.h"

// Larger pictures are refused.
constexpr UINT32 kPngMaxSide = 8192;

// True with the size when the data is a PNG this decoder reads.
bool PngReadSize(const UINT8 *data, UINTN size, UINT32 *width, UINT32 *height);

// Decodes into out (width x height pixels: blue, green, red, transparency with 0 opaque). work must hold
// PngWorkSize bytes. False on malformed or unsupported data.
UINTN PngWorkSize(UINT32 width, UINT32 height);
bool PngDecode(const UINT8 *data, UINTN size, UINT8 *out, UINT8 *work, UINTN workSize);

// The image-conversion protocol over this decoder, on a new handle; pixels come from bs's pool.
EFI_STATUS InstallPngImageConversion(EFI_BOOT_SERVICES *bs);
