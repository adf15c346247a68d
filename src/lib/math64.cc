/*
 * Wraps 64-bit operations so that oversized shift counts, a zero divisor and a search for bits in
 * 0 have defined results.
 */
#include "lib/math64.h"

UINT64 ShiftLeft64(UINT64 value, UINTN count) { return value << (count & 63); }

UINT64 ShiftRight64(UINT64 value, UINTN count) { return value >> (count & 63); }

UINT64 Multiply64(UINT64 a, UINT64 b) { return a * b; }

UINT64 DivideRemainder64(UINT64 dividend, UINT64 divisor, UINT64 *remainder) {
  if (divisor == 0) {
    if (remainder) *remainder = dividend;
    return ~0ull;
  }
  if (remainder) *remainder = dividend % divisor;
  return dividend / divisor;
}

UINT8 HighestSetBit64(UINT64 value) {
  if (value == 0) return 255;
  // For 0x10 there are 59 leading zeros, giving index 4.
  return static_cast<UINT8>(63 - __builtin_clzll(value));
}
