// The companion's PNG decoder over arbitrary files: a decoded image has exactly the size its header gives, and
// nothing outside the file or the pixel block is touched (ASan).
#include "common/png_decode.h"
#include "fuzz/fuzz_support.h"
#include "sim/simfw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  ExactCopy file(input, size);
  PngImageInfo info = {};
  UINT8 *pixels = nullptr;
  UINTN pixelsSize = 0;
  if (PngDecode(simfw::BootServices(), file.data, file.size, &pixels, &pixelsSize, &info) == EFI_SUCCESS) {
    if (pixelsSize != static_cast<UINTN>(info.Width) * info.Height * 4) __builtin_trap();
    volatile UINT8 sink = pixels[pixelsSize - 1];
    (void)sink;
    simfw::BootServices()->FreePool(pixels);
  } else if (pixels) {
    __builtin_trap();
  }
  return 0;
}
