// Reading numbers out of 8-bit text (command-line values, property-list integers).
#pragma once

#include "efi/types.h"

// Skips blanks and tabs, then reads decimal digits into an unsigned 32-bit value; a value past 2^32 - 1 reads
// as all ones; 0 when no digit follows.
UINT32 ParseDecimal(const CHAR8 *text);

// Reads an integer in base 0 (from its prefix), 8, 10 or 16, after tabs, line feeds and blanks and an optional
// sign. A leading "0x"/"0X" followed by a hexadecimal digit selects 16 for base 0 or 16; otherwise a leading "0"
// selects 8 for base 0, else 10. Overflow gives all ones (not negated); a "-" negates other results. *end, when
// given, is set after the last digit, or to the start of the text when no digit was read or the base is not one
// of the four.
UINT64 ParseInteger(const CHAR8 *text, const CHAR8 **end, UINTN base);
