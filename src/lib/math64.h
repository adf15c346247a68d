// 64-bit arithmetic helpers.
#pragma once

#include "efi/types.h"

UINT64 ShiftLeft64(UINT64 value, UINTN count);   // count taken modulo 64
UINT64 ShiftRight64(UINT64 value, UINTN count);  // count taken modulo 64
UINT64 Multiply64(UINT64 a, UINT64 b);
// Quotient of dividend / divisor, remainder through *remainder when given. A zero divisor gives all ones and
// the dividend as remainder instead of a processor fault.
UINT64 DivideRemainder64(UINT64 dividend, UINT64 divisor, UINT64 *remainder);
// Index of the highest set bit, 255 for 0.
UINT8 HighestSetBit64(UINT64 value);
