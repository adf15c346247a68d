// The hibernation preview: run-length encoded screen pictures carried by a hibernation image, decoded exactly
// (with the preview's colour table) or as a dimmed, blurred grey picture while the image is read.
#pragma once

#include "efi/types.h"

// Preview data layout (little-endian).
constexpr UINTN kPreviewRowOffsets = 84;       // row-offset table: image i, row r at entry i * height + r
constexpr UINTN kPreviewColourTableSize = 768;  // 256 red, 256 green, 256 blue values after the row offsets
constexpr UINTN kPreviewRampBytes = 6144;       // three tables of 1024 16-bit values: red, green, blue

// Decodes image `index` of the preview (preview_size bytes) to `destination`.
//   exact:        with the colour table; destination rows are dest_row_bytes apart, which must be a multiple
//                 of 16 and hold the row rounded up to whole groups of four pixels
//   otherwise:    dimmed and blurred grey; destination rows are dest_row_bytes (rounded down to 4) apart
//   raise_tpl:    the exact decode runs at TPL_HIGH_LEVEL
//   ramps:        exact only: kPreviewRampBytes of colour ramps are written there and pixels are stored as
//                 they are; without it the colour table is applied to every pixel
// True when it decoded. False, with nothing written, unless index < image count, the preview is width x
// height at 4 bytes per pixel, bytes_per_pixel is 4, and the data holds every row it names; a malformed row
// met on the way ends the decode with false (rows before it are written).
bool DecodePreviewImage(const UINT8 *preview, UINTN preview_size, UINT32 index, UINT8 *destination, UINT32 width,
                        UINT32 height, UINT32 bytes_per_pixel, UINTN dest_row_bytes, bool exact, bool raise_tpl,
                        UINT16 *ramps);
// The exact decode on its own; the row stride is given in 16-byte units.
bool DecodePreviewExact(const UINT8 *preview, UINTN preview_size, UINT32 index, UINT32 width, UINT32 height,
                        UINTN stride16, UINT8 *destination, UINT16 *ramps);
