// The LZSS decoder over arbitrary streams and capacities: it never writes past the capacity it is given nor
// reads past the stream.
#include "fuzz/fuzz_support.h"
#include "kernel/lzss.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the capacity, so small and exact-fit outputs are explored too.
  size_t capacity = (size_t(input[0]) << 8 | input[1]) * 16;
  ExactCopy stream(input + 2, size - 2);
  ExactCopy output(nullptr, capacity);
  UINTN produced = DecompressLZSS(output.data, capacity, stream.data, stream.size);
  if (produced > capacity) __builtin_trap();
  return 0;
}
