#include "companion/serial_port.h"

#include <stdarg.h>

#include "arch/arch.h"
#include "lib/format_ascii.h"

namespace {

constexpr UINT16 kSerialPort = 0x3F8, kSerialLineStatus = kSerialPort + 5;
constexpr UINT8 kTransmitterEmpty = 1 << 5;

}  // namespace

void SerialPortWrite(const CHAR8 *text) {
  for (; *text; text++) {
    // Bounded: a UART that never empties must not hang the machine.
    for (UINTN spins = 0; spins < 100000 && !(ArchIn8(kSerialLineStatus) & kTransmitterEmpty); spins++) {
    }
    ArchOut8(kSerialPort, static_cast<UINT8>(*text));
  }
}

void SerialPortLine(const CHAR8 *format, ...) {
  CHAR8 line[162];
  va_list args;
  va_start(args, format);
  UINTN length = FormatToBufferN(line, sizeof line - 2, format, args);
  va_end(args);
  line[length++] = '\r';
  line[length++] = '\n';
  line[length] = '\0';
  SerialPortWrite(line);
}
