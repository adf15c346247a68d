// The four routines clang may emit calls to in a freestanding build. Only the firmware build has them (the
// host build takes its C library's); they forward to the loader's own memory utilities, which are compiled
// with -ffreestanding and so are never turned back into calls to these.
#include <stddef.h>
#include <stdint.h>

#include "lib/memory_utils.h"

extern "C" {

void *memcpy(void *dst, const void *src, size_t n) { return CopyMemory(dst, src, n); }

void *memmove(void *dst, const void *src, size_t n) { return MoveMemory(dst, src, n); }

void *memset(void *dst, int value, size_t n) { return FillMemory(dst, n, static_cast<uint8_t>(value)); }

int memcmp(const void *a, const void *b, size_t n) {
  INTN d = CompareBytes(a, b, n);
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

}  // extern "C"
