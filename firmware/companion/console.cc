#include "companion/console.h"

#include "efi/simple_text_out.h"

namespace {
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *gOut;

void Flush(CHAR16 *buffer, UINTN *used) {
  buffer[*used] = 0;
  if (gOut && *used) gOut->OutputString(gOut, buffer);
  *used = 0;
}
}  // namespace

void CompanionConsoleInit(EFI_SYSTEM_TABLE *st) { gOut = st->ConOut; }

void CompanionPrint(const char *text) {
  CHAR16 buffer[128];
  UINTN used = 0;
  for (; *text; text++) {
    if (used + 3 >= sizeof(buffer) / sizeof(buffer[0])) Flush(buffer, &used);
    if (*text == '\n') buffer[used++] = u'\r';
    buffer[used++] = static_cast<unsigned char>(*text);
  }
  Flush(buffer, &used);
}

void CompanionPrintHex(UINT64 value) {
  char text[19] = "0x";
  for (int i = 0; i < 16; i++) text[2 + i] = "0123456789ABCDEF"[(value >> (60 - 4 * i)) & 0xF];
  text[18] = 0;
  CompanionPrint(text);
}
