// 64-bit helpers, overflow-checked sizes and 16.16 fixed point.
#include <gtest/gtest.h>

#include "lib/checked_math.h"
#include "lib/fixed_point.h"
#include "lib/math64.h"

namespace {

TEST(Math64, ShiftsDivisionAndHighBit) {
  EXPECT_EQ(ShiftLeft64(1, 65), 2u);  // counts are taken modulo 64
  // 127 modulo 64 is 63, so the top bit lands in bit 0.
  EXPECT_EQ(ShiftRight64(UINT64_C(1) << 63, 127), 1u);
  EXPECT_EQ(Multiply64(UINT64_C(0x100000000), 3), UINT64_C(0x300000000));
  UINT64 remainder = 0;
  EXPECT_EQ(DivideRemainder64(100, 7, &remainder), 14u);
  EXPECT_EQ(remainder, 2u);
  // Dividing by zero does not trap: the quotient is all ones and the dividend comes back as the
  // remainder.
  EXPECT_EQ(DivideRemainder64(5, 0, &remainder), UINT64_MAX);
  EXPECT_EQ(remainder, 5u);
  // Zero has no set bit, and 0 already means bit 0, so 255 stands for none.
  EXPECT_EQ(HighestSetBit64(0), 255);
  EXPECT_EQ(HighestSetBit64(1), 0);
  EXPECT_EQ(HighestSetBit64(UINT64_MAX), 63);
  EXPECT_EQ(HighestSetBit64(0x1000), 12);
}

TEST(CheckedMath, RefusesWrapAndLeavesTheResultAlone) {
  UINT32 out32 = 7;
  EXPECT_TRUE(CheckedAdd<UINT32>(0xFFFFFFFEu, 1, &out32));
  EXPECT_EQ(out32, 0xFFFFFFFFu);
  EXPECT_FALSE(CheckedAdd<UINT32>(0xFFFFFFFFu, 1, &out32));
  // A wrapped sum would be 0, so the old value proves that a refusal stores nothing.
  EXPECT_EQ(out32, 0xFFFFFFFFu);
  UINT64 out64 = 7;
  EXPECT_TRUE(CheckedMultiply<UINT64>(UINT64_C(1) << 32, (UINT64_C(1) << 31) + 1, &out64));
  // The product above, 2^63 + 2^32, still fits; this one is 2^64, one past the largest value, and
  // out64 must keep the first product.
  EXPECT_FALSE(CheckedMultiply<UINT64>(UINT64_C(1) << 32, UINT64_C(1) << 32, &out64));
  EXPECT_EQ(out64, (UINT64_C(1) << 63) + (UINT64_C(1) << 32));
  EXPECT_TRUE(RangeInside(0, 16, 16));
  // An empty range may sit at the very end of the space but, as the next check shows, not past it.
  EXPECT_TRUE(RangeInside(16, 0, 16));
  EXPECT_FALSE(RangeInside(17, 0, 16));
  EXPECT_FALSE(RangeInside(8, UINT64_MAX - 4, 16));  // offset + length wraps to 3
}

TEST(FixedPoint, RoundsTowardZeroAndCarriesTheSign) {
  struct Row {
    int line;
    Fixed value;
    INT32 expected;
  } to_int[] = {
      {__LINE__, FixedFromInt(3), 3},       {__LINE__, FixedFromInt(-3), -3},
      {__LINE__, -0x18000, -1},             // -1.5 toward zero, not -2
      {__LINE__, 0x18000, 1},               {__LINE__, -0x8000, 0},
  };
  for (const Row &r : to_int) EXPECT_EQ(FixedToInt(r.value), r.expected) << "line " << r.line;

  EXPECT_EQ(FixedMul(0x18000, 0x20000), 0x30000);    // 1.5 * 2
  EXPECT_EQ(FixedMul(-0x18000, 0x20000), -0x30000);
  EXPECT_EQ(FixedMul(-0x18000, -0x8000), 0xC000);    // -1.5 * -0.5
  // 1 * 0x8000 shifted down by 16 gives 0, where shifting the signed product would round down to
  // -1.
  EXPECT_EQ(FixedMul(-1, 0x8000), 0);                // the magnitude is cut, then the sign applied
  EXPECT_EQ(FixedMulInt(0x8000, -3), -0x18000);
  EXPECT_EQ(FixedDiv(FixedFromInt(3), FixedFromInt(2)), 0x18000);
  EXPECT_EQ(FixedDiv(FixedFromInt(-3), FixedFromInt(2)), -0x18000);
  EXPECT_EQ(FixedDiv(FixedFromInt(1), 0), static_cast<Fixed>(0xFFFFFFFFu));
  EXPECT_EQ(FixedDivInt(FixedFromInt(10), 4), 0x28000);
  // 65536 / 3 is 21845 and a bit, which is cut to 0x5555.
  EXPECT_EQ(FixedRatio(1, 3), 0x5555);
  EXPECT_EQ(FixedRatio(-1, 3), -0x5555);
  EXPECT_EQ(FixedRatio(7, 0), static_cast<Fixed>(0xFFFFFFFFu));
}

}  // namespace
