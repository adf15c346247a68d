// Hibernation preview decoding over arbitrary preview data. The first input byte chooses the image index
// (bits 0-1), the exact or the blurred decode (bit 2), colour ramps (bit 3) and extra row padding (bits 4-5);
// the rest is the preview, whose own header gives the screen size (small sizes only, to keep runs short).
// Each decode writes only inside a destination of exactly height rows, and the ramps inside their table.
#include <string.h>

#include "fuzz/fuzz_support.h"
#include "graphics/preview_image.h"

namespace {

constexpr uint32_t kMaxPixels = 1 << 14;

uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  if (size < 1 + 12) return 0;
  const uint8_t options = input[0];
  ExactCopy preview(input + 1, size - 1);
  const uint32_t width = Le32(preview.data + 4), height = Le32(preview.data + 8);
  if (width == 0 || height == 0 || width > kMaxPixels || height > kMaxPixels || uint64_t(width) * height > kMaxPixels)
    return 0;
  const bool exact = options & 4;
  const size_t padding = 16 * ((options >> 4) & 3);
  const size_t row_bytes = (exact ? (width + 3) / 4 * 16 : 4 * width) + padding;
  ExactCopy destination(nullptr, row_bytes * height);
  ExactCopy ramps(nullptr, kPreviewRampBytes);
  UINT16 *ramp_table = (exact && (options & 8)) ? reinterpret_cast<UINT16 *>(ramps.data) : nullptr;
  DecodePreviewImage(preview.data, preview.size, options & 3, destination.data, width, height, 4, row_bytes, exact,
                     false, ramp_table);
  return 0;
}
