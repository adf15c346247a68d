#include "lib/console.h"

#include "efi/simple_text_out.h"
#include "lib/firmware_services.h"
#include "lib/format_ascii.h"

namespace {

// One character and its terminator, handed to OutputString each time.
CHAR16 gConsoleChar[2];

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConsoleOut() {
  if (!gFirmware.SystemTable) return nullptr;
  return gFirmware.SystemTable->ConOut ? gFirmware.SystemTable->ConOut : gFirmware.SystemTable->StdErr;
}

void WriteUnit(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out, CHAR16 c) {
  gConsoleChar[0] = c;
  gConsoleChar[1] = 0;
  out->OutputString(out, gConsoleChar);
}

void ConsoleOutput(CHAR16 c, void *) { ConsolePutChar(c); }

}  // namespace

void ConsolePutChar(CHAR16 c) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ConsoleOut();
  if (!out) return;
  if (c == '\n') {
    WriteUnit(out, '\r');
    WriteUnit(out, '\n');
  } else if (c == '\t') {
    for (int i = 0; i < 8; i++) WriteUnit(out, ' ');
  } else {
    WriteUnit(out, c);
  }
}

UINTN ConsolePrintV(const CHAR8 *format, va_list args) {
  PrintCore(format, ConsoleOutput, nullptr, args);
  return 0;
}

UINTN ConsolePrint(const CHAR8 *format, ...) {
  va_list args;
  va_start(args, format);
  ConsolePrintV(format, args);
  va_end(args);
  return 0;
}
