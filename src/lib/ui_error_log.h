// The error report of the user interface: "**** ERROR <function> <message>" and a line feed on the console.
#pragma once

#include "efi/types.h"

// Prints the report (the line number is kept for the caller's signature only) and returns 1, the UI's failure.
UINTN UIErrorLog(const CHAR8 *function, UINTN line, const CHAR8 *format, ...);

// Reports under the calling function's own name.
#define UI_ERROR_LOG(...) UIErrorLog(__func__, __LINE__, __VA_ARGS__)
