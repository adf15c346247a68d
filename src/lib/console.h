// Text output to the firmware console, one character at a time.
#pragma once

#include <stdarg.h>

#include "efi/types.h"

// Writes one character to the console output (or standard error when there is none; dropped when neither
// exists). A line feed goes out as carriage return and line feed, a tab as eight blanks. Not re-entrant.
void ConsolePutChar(CHAR16 c);

// Formats with the 8-bit engine (format_ascii.h) straight to the console; returns 0.
UINTN ConsolePrint(const CHAR8 *format, ...);
UINTN ConsolePrintV(const CHAR8 *format, va_list args);
