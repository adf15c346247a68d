// The 8-bit formatting engine. Conversions: d (32-bit signed; 64-bit with l/q), x and X (hexadecimal, lower and
// upper case), o and O (octal), p and P ("0x" and 64-bit hexadecimal), c (character), s (8-bit string),
// S (UTF-16 string, low bytes), D (device path). Modifiers: l and q make the argument 64-bit; "0" before the
// width asks for zero padding; a blank is ignored. Any other conversion character prints nothing.
//
// Numbers are written as sign, padding, digits, the width counting sign and digits; s, S and D are padded
// with blanks after the text. Callers pass 32-bit values for d, x, X, o, c and 64-bit values for l/q, p, P.
#pragma once

#include <stdarg.h>

#include "efi/types.h"

// Receives each produced character with the caller's context.
typedef void (*PrintOutput)(CHAR16 c, void *context);

void PrintCore(const CHAR8 *format, PrintOutput output, void *context, va_list args);

// Context of the buffer output: the next write position and an optional limit. Reaching the limit stores a
// NUL there and drops the character.
struct PrintBufferContext {
  CHAR8 *Position;
  CHAR8 *Limit;
};
void PrintToBuffer(CHAR16 c, void *context);

// Formats into dst without a limit and terminates it; the caller sizes dst for the result (prefer
// FormatToBufferN wherever the size is known). Returns the characters stored before the NUL.
UINTN FormatToBuffer(CHAR8 *dst, const CHAR8 *format, ...);
// Formats into a buffer of size bytes, at most size - 1 characters and a NUL. Returns the characters stored
// before the NUL; 0 with nothing written when size is 0 or dst is null.
UINTN FormatToBufferN(CHAR8 *dst, UINTN size, const CHAR8 *format, va_list args);
// FormatToBufferN with the arguments given directly.
UINTN FormatToBufferSized(CHAR8 *dst, UINTN size, const CHAR8 *format, ...);
