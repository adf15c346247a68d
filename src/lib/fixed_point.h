// 16.16 fixed point: signed 32-bit values with 16 fraction bits, the unit of the UI's layout and scaling.
#pragma once

#include "efi/types.h"

typedef INT32 Fixed;

constexpr Fixed kFixedOne = 0x10000;

Fixed FixedFromInt(INT32 value);
// Rounds toward zero.
INT32 FixedToInt(Fixed value);
Fixed FixedMul(Fixed a, Fixed b);
Fixed FixedMulInt(Fixed a, INT32 b);
// A zero divisor gives 0xFFFFFFFF.
Fixed FixedDiv(Fixed dividend, Fixed divisor);
Fixed FixedDivInt(Fixed dividend, INT32 divisor);
// The fixed quotient of two integers.
Fixed FixedRatio(INT32 dividend, INT32 divisor);
