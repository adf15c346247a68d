/*
 * Converts the text form of a UUID into 16 bytes. The length and the dashes are checked first,
 * then a table of offsets leads to the two digits of each byte, skipping the dashes. No field is
 * byte-swapped.
 */
#include "lib/plist.h"

namespace {

UINT8 HexDigitValue(CHAR8 c) {
  if (c >= '0' && c <= '9') return static_cast<UINT8>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<UINT8>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<UINT8>(c - 'A' + 10);
  return 0;
}

constexpr UINTN kUuidTextLength = 36;

}  // namespace

bool ParseUuidText(const CHAR8 *text, UINT8 *out) {
  if (!text || !out) return false;
  // Reads no further than one character past the 36 a UUID has.
  for (UINTN i = 0; i < kUuidTextLength; i++)
    if (!text[i]) return false;
  if (text[kUuidTextLength]) return false;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;

  // Where each byte's two digits begin.
  static constexpr UINT8 kByteOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  UINT8 bytes[16];
  for (UINTN n = 0; n < 16; n++) {
    const CHAR8 *digits = text + kByteOffsets[n];
    // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31.
    bytes[n] = static_cast<UINT8>(HexDigitValue(digits[0]) << 4 | HexDigitValue(digits[1]));
  }
  __builtin_memcpy(out, bytes, sizeof(bytes));
  return true;
}
