#include "graphics/preview_image.h"

#include "lib/checked_math.h"
#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"

namespace {

UINT32 Le32(const UINT8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<UINT32>(p[3]) << 24; }

struct Preview {
  const UINT8 *Data;
  UINTN Size;
  UINT32 Count, Width, Height;
  const UINT8 *Red, *Green, *Blue;
};

// Checks the header against the screen and the buffer; the colour table must lie inside the data.
bool OpenPreview(const UINT8 *data, UINTN size, UINT32 index, UINT32 width, UINT32 height, Preview *out) {
  if (!data || size < kPreviewRowOffsets || width == 0 || height == 0) return false;
  const UINT32 count = Le32(data);
  if (index >= count || Le32(data + 4) != width || Le32(data + 8) != height || Le32(data + 12) != 4) return false;
  // Count and height are both 32-bit: their product with the entry size can pass 64 bits.
  UINT64 offsets = 0, table = 0;
  if (!CheckedMultiply<UINT64>(4ull * count, height, &offsets) ||
      !CheckedAdd<UINT64>(kPreviewRowOffsets, offsets, &table) || !RangeInside(table, kPreviewColourTableSize, size))
    return false;
  *out = {data, size, count, width, height, data + table, data + table + 256, data + table + 512};
  return true;
}

// Expands row r of image index into width pixels; false when the row's runs leave the data or do not add up
// to exactly width pixels.
bool DecodeRow(const Preview &p, UINT32 index, UINT32 r, UINT32 *row) {
  UINT64 at = Le32(p.Data + kPreviewRowOffsets + 4ull * (static_cast<UINT64>(index) * p.Height + r));
  UINT32 x = 0;
  while (x < p.Width) {
    if (at + 4 > p.Size) return false;
    const UINT32 control = Le32(p.Data + at);
    at += 4;
    const UINT32 n = control & 0xFFFFFF;
    if (n == 0 || n > p.Width - x) return false;
    if (control >> 24) {
      if (at + 4 > p.Size) return false;
      const UINT32 pixel = Le32(p.Data + at);
      at += 4;
      for (UINT32 k = 0; k < n; k++) row[x++] = pixel;
    } else {
      if (at + 4ull * n > p.Size) return false;
      for (UINT32 k = 0; k < n; k++, at += 4) row[x++] = Le32(p.Data + at);
    }
  }
  return true;
}

bool ExactRows(const Preview &p, UINT32 index, UINTN stride, UINT8 *destination, UINT16 *ramps) {
  if (ramps) {
    for (UINT32 i = 0; i < 1024; i++) {
      const UINT32 at = i * 255 / 1023;
      ramps[i] = static_cast<UINT16>(p.Red[at] * 257);
      ramps[1024 + i] = static_cast<UINT16>(p.Green[at] * 257);
      ramps[2048 + i] = static_cast<UINT16>(p.Blue[at] * 257);
    }
  }
  // Rows are expanded in place, so that the decode allocates nothing: it may run at TPL_HIGH_LEVEL.
  const UINT64 padded = (static_cast<UINT64>(p.Width) + 3) / 4 * 4;
  for (UINT32 r = 0; r < p.Height; r++) {
    UINT32 *row = reinterpret_cast<UINT32 *>(destination + r * stride);
    if (!DecodeRow(p, index, r, row)) return false;
    if (!ramps) {
      for (UINT32 x = 0; x < p.Width; x++) {
        const UINT32 v = row[x];
        row[x] = static_cast<UINT32>(p.Red[(v >> 16) & 0xFF]) << 16 |
                 static_cast<UINT32>(p.Green[(v >> 8) & 0xFF]) << 8 | p.Blue[v & 0xFF];
      }
    }
    // The last group of four is written whole: its tail lands in the row's padding.
    for (UINT64 x = p.Width; x < padded; x++) row[x] = 0;
  }
  return true;
}

UINT32 GreyOf(UINT32 pixel) {
  const UINT32 t = pixel >> 24, r = (pixel >> 16) & 0xFF, b = pixel & 0xFF;
  return ((((t * 13933 + r * 46871 + b * 4732) >> 16) * 19661) + 0x670000) >> 16;
}

bool BlurredRows(const Preview &p, UINT32 index, UINTN row_bytes, UINT8 *destination) {
  const UINT32 w = p.Width;
  // One block: the decoded row, the output row, and the horizontal sums of the last five source rows.
  const UINTN bytes = 4ull * w + 4ull * w + 5ull * 2 * w;
  UINT8 *block = static_cast<UINT8 *>(AllocateTrackedPool(bytes));
  if (!block) return false;
  __builtin_memset(block, 0, bytes);
  UINT32 *row = reinterpret_cast<UINT32 *>(block);
  UINT32 *out = row + w;
  UINT16 *sums = reinterpret_cast<UINT16 *>(out + w);  // ring of 5 rows of w
  bool ok = true;
  UINT8 *dst = destination;
  for (UINT32 m = 0; m < p.Height + 2 && ok; m++) {
    const UINT32 source = m < p.Height ? m : p.Height - 1;
    ok = DecodeRow(p, index, source, row);
    if (!ok) break;
    // Horizontal 1 4 6 4 1: zeros left of the row, the last pixel twice more on the right.
    UINT16 *h = sums + (m % 5) * w;
    for (UINT32 c = 0; c < w; c++) {
      UINT32 sum = 0;
      static constexpr UINT32 kKernel[5] = {1, 4, 6, 4, 1};
      for (int k = -2; k <= 2; k++) {
        const INT64 x = static_cast<INT64>(c) + k;
        if (x < 0) continue;
        const UINT32 at = x < static_cast<INT64>(w) ? static_cast<UINT32>(x) : w - 1;
        sum += kKernel[k + 2] * GreyOf(row[at]);
      }
      h[c] = static_cast<UINT16>(sum);
    }
    if (m < 2) continue;
    // Vertical 1 4 6 4 1 centred on source row m - 2; rows above the picture count as 0.
    for (UINT32 c = 0; c < w; c++) {
      UINT32 sum = 0;
      static constexpr UINT32 kKernel[5] = {1, 4, 6, 4, 1};
      for (UINT32 k = 0; k < 5; k++) {
        if (m + k < 4) continue;
        const UINT32 at = m + k - 4;
        sum += kKernel[k] * sums[(at % 5) * w + c];
      }
      const UINT32 grey = (sum + 128) >> 8;
      out[c] = grey | grey << 8 | grey << 16;
    }
    __builtin_memcpy(dst, out, 4ull * w);
    dst += row_bytes;
  }
  FreeTrackedPool(block);
  return ok;
}

}  // namespace

bool DecodePreviewExact(const UINT8 *preview, UINTN preview_size, UINT32 index, UINT32 width, UINT32 height,
                        UINTN stride16, UINT8 *destination, UINT16 *ramps) {
  Preview p;
  if (!destination || !OpenPreview(preview, preview_size, index, width, height, &p)) return false;
  const UINTN stride = stride16 * 16;
  // A screen width near 2^32 must not round up past 32 bits to a stride of nothing.
  if (stride < (static_cast<UINT64>(width) + 3) / 4 * 16 || reinterpret_cast<UINTN>(destination) % 4 != 0) return false;
  return ExactRows(p, index, stride, destination, ramps);
}

bool DecodePreviewImage(const UINT8 *preview, UINTN preview_size, UINT32 index, UINT8 *destination, UINT32 width,
                        UINT32 height, UINT32 bytes_per_pixel, UINTN dest_row_bytes, bool exact, bool raise_tpl,
                        UINT16 *ramps) {
  Preview p;
  if (!destination || bytes_per_pixel != 4 || !OpenPreview(preview, preview_size, index, width, height, &p))
    return false;
  if (exact) {
    if (dest_row_bytes % 16 != 0) return false;
    EFI_TPL old = 0;
    if (raise_tpl) old = gFirmware.BootServices->RaiseTPL(TPL_HIGH_LEVEL);
    const bool ok = DecodePreviewExact(preview, preview_size, index, width, height, dest_row_bytes / 16, destination,
                                       ramps);
    if (raise_tpl) gFirmware.BootServices->RestoreTPL(old);
    return ok;
  }
  const UINTN row_bytes = dest_row_bytes & ~static_cast<UINTN>(3);
  if (row_bytes < 4ull * width) return false;
  return BlurredRows(p, index, row_bytes, destination);
}
