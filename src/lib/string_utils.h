// NUL-terminated string utilities: 8-bit strings (the loader's own texts) and UTF-16 strings (firmware names).
#pragma once

#include "efi/types.h"

// 8-bit strings.
UINTN StringLength(const CHAR8 *s);  // characters before the NUL
UINTN StringSize(const CHAR8 *s);    // length plus 1
// Difference of the first unequal characters taken as signed bytes; 0 if equal.
INTN StringCompare(const CHAR8 *a, const CHAR8 *b);
// As StringCompare over at most n characters, stopping after a NUL.
INTN StringCompareN(const CHAR8 *a, const CHAR8 *b, UINTN n);
// As StringCompareN with bit 5 (0x20) of every character cleared before comparing.
INTN StringCompareNCaseBlind(const CHAR8 *a, const CHAR8 *b, UINTN n);
// Copies src with its NUL; returns dst.
CHAR8 *StringCopy(CHAR8 *dst, const CHAR8 *src);
// Copies at most n characters, stopping after a NUL; does not pad and does not terminate a cut copy.
CHAR8 *StringCopyN(CHAR8 *dst, const CHAR8 *src, UINTN n);
// Copies src with its NUL and returns the position after the NUL.
CHAR8 *StringCopyEnd(CHAR8 *dst, const CHAR8 *src);
// Appends src at dst's NUL; returns dst.
CHAR8 *StringAppend(CHAR8 *dst, const CHAR8 *src);

// UTF-16 strings.
UINTN WideLength(const CHAR16 *s);  // units before the NUL
UINTN WideSize(const CHAR16 *s);    // bytes including the NUL
CHAR16 *WideCopy(CHAR16 *dst, const CHAR16 *src);
CHAR16 *WideAppend(CHAR16 *dst, const CHAR16 *src);
// Difference of the first unequal units; 0 if equal.
INTN WideCompare(const CHAR16 *a, const CHAR16 *b);
// First occurrence of needle in text, or null; an empty needle is found at the start.
const CHAR16 *WideFind(const CHAR16 *text, const CHAR16 *needle);
