// Lines for whoever watches QEMU's debug console (port 0xE9): the test applications report there, so that the
// screen and the serial console stay as the firmware leaves them.
#pragma once

#include <stdarg.h>

#include "arch/arch.h"
#include "lib/format_ascii.h"

inline void DebugConsolePrint(const CHAR8 *format, ...) {
  constexpr UINT16 kDebugPort = 0xE9;
  CHAR8 line[200];
  va_list args;
  va_start(args, format);
  FormatToBufferN(line, sizeof(line), format, args);
  va_end(args);
  for (const CHAR8 *p = line; *p; p++) ArchOut8(kDebugPort, static_cast<UINT8>(*p));
}
