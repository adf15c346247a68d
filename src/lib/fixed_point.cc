/*
 * Multiplies and divides unsigned 64-bit magnitudes and puts the sign back last, so results round
 * toward zero and keep their low 32 bits.
 */
#include "lib/fixed_point.h"

namespace {

// Widened before negating, so the lowest INT32 gives 0x80000000.
UINT64 Magnitude(INT32 v) { return v < 0 ? 0 - static_cast<UINT64>(static_cast<INT64>(v)) : static_cast<UINT64>(v); }

Fixed Signed(UINT64 magnitude, bool negative) {
  UINT32 low = static_cast<UINT32>(magnitude);
  return static_cast<Fixed>(negative ? 0u - low : low);
}

}  // namespace

Fixed FixedFromInt(INT32 value) { return static_cast<Fixed>(static_cast<UINT32>(value) << 16); }

INT32 FixedToInt(Fixed value) {
  // For -1.5 the magnitude 0x18000 gives 1 and so -1, where a plain shift would give -2.
  if (value < 0) return -static_cast<INT32>(Magnitude(value) >> 16);
  return value >> 16;
}

// 1.5 times 2.5 is 0x18000 * 0x28000 = 0x3C0000000, shifted down to 0x3C000, which is 3.75.
Fixed FixedMul(Fixed a, Fixed b) { return Signed((Magnitude(a) * Magnitude(b)) >> 16, (a < 0) != (b < 0)); }

Fixed FixedMulInt(Fixed a, INT32 b) { return FixedMul(a, FixedFromInt(b)); }

Fixed FixedDiv(Fixed dividend, Fixed divisor) {
  if (divisor == 0) return static_cast<Fixed>(0xFFFFFFFFu);
  return Signed((Magnitude(dividend) << 16) / Magnitude(divisor), (dividend < 0) != (divisor < 0));
}

Fixed FixedDivInt(Fixed dividend, INT32 divisor) { return FixedDiv(dividend, FixedFromInt(divisor)); }

Fixed FixedRatio(INT32 dividend, INT32 divisor) { return FixedDiv(FixedFromInt(dividend), FixedFromInt(divisor)); }
