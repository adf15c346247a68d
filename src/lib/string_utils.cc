/*
 * Basic length, compare, copy and search routines for NUL-terminated 8-bit and 16-bit strings.
 * Arguments are not checked for null, and apart from StringCopyN the copies take no limit, so the
 * caller must provide room for the text and its NUL.
 */
#include "lib/string_utils.h"

UINTN StringLength(const CHAR8 *s) {
  UINTN n = 0;
  while (s[n]) n++;
  return n;
}

UINTN StringSize(const CHAR8 *s) { return StringLength(s) + 1; }

INTN StringCompare(const CHAR8 *a, const CHAR8 *b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  // Bytes compare as signed values, so 0x80 (-128) sorts before "A" (65).
  return static_cast<INTN>(static_cast<INT8>(*a)) - static_cast<INT8>(*b);
}

INTN StringCompareN(const CHAR8 *a, const CHAR8 *b, UINTN n) {
  for (; n; n--, a++, b++) {
    if (*a != *b) return static_cast<INTN>(static_cast<INT8>(*a)) - static_cast<INT8>(*b);
    if (!*a) break;
  }
  return 0;
}

INTN StringCompareNCaseBlind(const CHAR8 *a, const CHAR8 *b, UINTN n) {
  for (; n; n--, a++, b++) {
    // Clearing bit 0x20 turns "a" (0x61) into "A" (0x41), so both cases of a letter compare equal.
    INT8 x = static_cast<INT8>(*a & ~0x20), y = static_cast<INT8>(*b & ~0x20);
    if (x != y) return static_cast<INTN>(x) - y;
    if (!*a) break;
  }
  return 0;
}

CHAR8 *StringCopy(CHAR8 *dst, const CHAR8 *src) {
  StringCopyEnd(dst, src);
  return dst;
}

// The result ends in a NUL only if src is shorter than n; the rest of dst is not padded.
CHAR8 *StringCopyN(CHAR8 *dst, const CHAR8 *src, UINTN n) {
  for (UINTN i = 0; i < n; i++) {
    dst[i] = src[i];
    if (!src[i]) break;
  }
  return dst;
}

CHAR8 *StringCopyEnd(CHAR8 *dst, const CHAR8 *src) {
  while ((*dst++ = *src++) != 0) {
  }
  // This is one past the copied NUL: copying "ab" returns the start plus 3.
  return dst;
}

CHAR8 *StringAppend(CHAR8 *dst, const CHAR8 *src) {
  StringCopy(dst + StringLength(dst), src);
  return dst;
}

UINTN WideLength(const CHAR16 *s) {
  UINTN n = 0;
  while (s[n]) n++;
  return n;
}

// Counts bytes, not characters: two characters and the NUL take 6.
UINTN WideSize(const CHAR16 *s) { return (WideLength(s) + 1) * sizeof(CHAR16); }

CHAR16 *WideCopy(CHAR16 *dst, const CHAR16 *src) {
  CHAR16 *d = dst;
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

CHAR16 *WideAppend(CHAR16 *dst, const CHAR16 *src) {
  WideCopy(dst + WideLength(dst), src);
  return dst;
}

INTN WideCompare(const CHAR16 *a, const CHAR16 *b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return static_cast<INTN>(*a) - *b;
}

const CHAR16 *WideFind(const CHAR16 *text, const CHAR16 *needle) {
  if (!*needle) return text;
  for (; *text; text++) {
    UINTN i = 0;
    while (needle[i] && text[i] == needle[i]) i++;
    // The whole needle matched here. A NUL in text stops the comparison above, so it does not run
    // past the end.
    if (!needle[i]) return text;
  }
  return nullptr;
}
