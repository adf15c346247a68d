/*
 * Three console prints make up one report line; the constant result lets a caller log and set its
 * failure flag in one statement.
 */
#include "lib/ui_error_log.h"

#include <stdarg.h>

#include "lib/console.h"

UINTN UIErrorLog(const CHAR8 *function, UINTN line, const CHAR8 *format, ...) {
  ConsolePrint("**** ERROR %s ", function);
  va_list args;
  va_start(args, format);
  ConsolePrintV(format, args);
  va_end(args);
  ConsolePrint("\n");
  return 1;
}
