// The UTF-16 formatting engine, writing into sized buffers. Flags: "-" left-justifies (numbers get no
// padding), "+" and blank are accepted, "," groups decimal digits in threes, "0" pads with zeros, digits or "*"
// (a UINTN argument) give the width, "l"/"L" are accepted. Conversions: a (8-bit string), s and S (UTF-16
// string), c (character), d (signed decimal), x (upper-case hexadecimal), X (hexadecimal, 16 digits), g (GUID
// pointer), t (EFI_TIME pointer), r (EFI_STATUS text); any other character is copied ("%%" gives "%").
//
// Every integer argument is read as 64 bits: callers pass UINT64/INT64 (or UINTN/INTN) values, never a plain
// int. Numeric fields take at most 29 characters; a number longer than a given width keeps its last digits.
// A line feed in the format becomes carriage return and line feed when two characters of room remain.
#pragma once

#include <stdarg.h>

#include "efi/types.h"

// Writes at most size / 2 - 1 characters and a NUL into dst. Returns the characters written including the NUL;
// 0 with nothing written when dst is null or size is below 2.
UINTN UnicodeFormat(CHAR16 *dst, UINTN size, const CHAR16 *format, va_list args);
UINTN UnicodeSPrint(CHAR16 *dst, UINTN size, const CHAR16 *format, ...);
