#include "lib/number_parse.h"

#include "lib/checked_math.h"

namespace {

// Value of a digit character in bases up to 36, or 36 for anything else.
UINTN DigitValue(CHAR8 c) {
  if (c >= '0' && c <= '9') return static_cast<UINTN>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<UINTN>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<UINTN>(c - 'A' + 10);
  return 36;
}

}  // namespace

UINT32 ParseDecimal(const CHAR8 *text) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') text++;
  // A value past 32 bits reads as all ones, so that a huge number stays huge rather than wrapping into range.
  UINT32 value = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    if (!CheckedMultiply<UINT32>(value, 10, &value) ||
        !CheckedAdd<UINT32>(value, static_cast<UINT32>(*text - '0'), &value))
      value = ~0u;
  }
  return value;
}

UINT64 ParseInteger(const CHAR8 *text, const CHAR8 **end, UINTN base) {
  if (end) *end = text;
  if (!text || (base != 0 && base != 8 && base != 10 && base != 16)) return 0;
  const CHAR8 *p = text;
  while (*p == '\t' || *p == '\n' || *p == ' ') p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == '0' ? 8 : 10;
  }
  UINT64 value = 0;
  bool overflow = false, any = false;
  for (UINTN d; (d = DigitValue(*p)) < base; p++) {
    any = true;
    if (value > (~0ull - d) / base) overflow = true;
    value = value * base + d;
  }
  if (!any) return 0;
  if (end) *end = p;
  if (overflow) return ~0ull;
  return negative ? 0 - value : value;
}
