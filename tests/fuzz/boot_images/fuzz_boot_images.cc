// Built-in boot-screen image entries over arbitrary planes and palettes. Input: width, height (one byte each),
// compression, palette entries, alpha-plane size (two bytes, 0xFFFF: no alpha), then the palette, the alpha
// plane and the index plane; each piece is its own exact-size buffer. A decode that succeeds gives exactly
// width x height pixels whose colours come from the palette; every entry of the real table decodes.
#include <string.h>

#include "fuzz/fuzz_support.h"
#include "graphics/boot_images.h"
#include "lib/tracked_memory.h"

namespace {

void CheckBuiltInTableOnce() {
  static bool checked = false;
  if (checked) return;
  checked = true;
  for (const BootImage *image = &gBootImageTable[0]; image; image = image->Next) {
    UINT8 *pixels = nullptr;
    UINTN width = 0, height = 0;
    if (DecodeBootImageEntry(image, &pixels, &width, &height) != EFI_SUCCESS) __builtin_trap();
    FreeTrackedPool(pixels);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  CheckBuiltInTableOnce();
  constexpr size_t kHeader = 6;
  if (size < kHeader) return 0;
  const size_t clut_size = 3 * size_t(input[3]);
  const uint16_t alpha_field = static_cast<uint16_t>(input[4] | input[5] << 8);
  const size_t alpha_size = alpha_field == 0xFFFF ? 0 : alpha_field;
  if (size < kHeader + clut_size + alpha_size) return 0;
  ExactCopy clut(input + kHeader, clut_size);
  ExactCopy alpha(input + kHeader + clut_size, alpha_size);
  const size_t data_offset = kHeader + clut_size + alpha_size;
  ExactCopy data(input + data_offset, size - data_offset);

  BootImage image = {};
  image.Name = "Fuzzed";
  image.Width = input[0];
  image.Height = input[1];
  image.Compression = input[2] & 3;  // 2 and 3 name no compression
  image.Data = data.data;
  image.DataSize = data.size;
  image.Alpha = alpha_field == 0xFFFF ? nullptr : alpha.data;
  image.AlphaSize = alpha.size;
  image.Clut = clut.data;
  image.ClutSize = clut.size;
  UINT8 *pixels = nullptr;
  UINTN width = 0, height = 0;
  const EFI_STATUS status = DecodeBootImageEntry(&image, &pixels, &width, &height);
  if (status == EFI_SUCCESS) {
    if (!pixels || width != image.Width || height != image.Height) __builtin_trap();
    for (UINTN i = 0; i < width * height; i++) {
      const UINT8 *p = pixels + 4 * i;
      bool in_palette = false;
      for (size_t e = 0; e + 3 <= clut.size && !in_palette; e += 3)
        in_palette = p[2] == clut.data[e] && p[1] == clut.data[e + 1] && p[0] == clut.data[e + 2];
      if (!in_palette || (!image.Alpha && p[3] != 255)) __builtin_trap();
    }
    BlendOverBackground(pixels, width * height);
    FreeTrackedPool(pixels);
  } else if (pixels) {
    __builtin_trap();
  }
  return 0;
}
