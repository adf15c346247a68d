#include "lib/memory_utils.h"

namespace {

bool BothAligned8(const void *a, const void *b, UINTN n) {
  return ((reinterpret_cast<UINTN>(a) | reinterpret_cast<UINTN>(b) | n) & 7) == 0;
}

}  // namespace

void *FillMemory(void *dst, UINTN n, UINT8 value) {
  UINT8 *d = static_cast<UINT8 *>(dst);
  while (n--) *d++ = value;
  return dst;
}

void ZeroMemory(void *dst, UINTN n) { FillMemory(dst, n, 0); }

void *CopyMemory(void *dst, const void *src, UINTN n) {
  UINT8 *d = static_cast<UINT8 *>(dst);
  const UINT8 *s = static_cast<const UINT8 *>(src);
  // Whole words when both ends allow it. Where the destination lies above an overlapping source the byte loop
  // repeats the pattern it has just written, which words would not, so that case stays bytewise.
  if (BothAligned8(d, s, n) && (d <= s || d >= s + n)) {
    UINT64 *dw = reinterpret_cast<UINT64 *>(d);
    const UINT64 *sw = reinterpret_cast<const UINT64 *>(s);
    for (UINTN i = 0; i < n / 8; i++) dw[i] = sw[i];
    return dst;
  }
  while (n--) *d++ = *s++;
  return dst;
}

void *CopyMemoryFrom(const void *src, void *dst, UINTN n) { return CopyMemory(dst, src, n); }

void *MoveMemory(void *dst, const void *src, UINTN n) {
  UINT8 *d = static_cast<UINT8 *>(dst);
  const UINT8 *s = static_cast<const UINT8 *>(src);
  if (d <= s || d >= s + n) return CopyMemory(dst, src, n);
  d += n;
  s += n;
  while (n--) *--d = *--s;
  return dst;
}

INTN CompareMemory(const void *a, const void *b, UINTN n) {
  const UINT8 *x = static_cast<const UINT8 *>(a);
  const UINT8 *y = static_cast<const UINT8 *>(b);
  if (BothAligned8(x, y, n)) {
    // Skip equal words, then find the unequal byte inside the first differing one.
    while (n && *reinterpret_cast<const UINT64 *>(x) == *reinterpret_cast<const UINT64 *>(y)) {
      x += 8;
      y += 8;
      n -= 8;
    }
  }
  for (; n; n--, x++, y++)
    if (*x != *y) return static_cast<INTN>(static_cast<INT8>(*x)) - static_cast<INT8>(*y);
  return 0;
}

INTN CompareBytes(const void *a, const void *b, UINTN n) {
  const UINT8 *x = static_cast<const UINT8 *>(a);
  const UINT8 *y = static_cast<const UINT8 *>(b);
  for (; n; n--, x++, y++)
    if (*x != *y) return static_cast<INTN>(*x) - *y;
  return 0;
}

bool GuidEqual(const EFI_GUID *a, const EFI_GUID *b) {
  if (!a || !b) return a == b;
  return CompareBytes(a, b, sizeof(EFI_GUID)) == 0;
}
