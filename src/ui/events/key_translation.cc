#include "ui/events/key_translation.h"

namespace {

struct KeyPair {
  UINT8 usage;
  UINT16 scan;
  CHAR16 plain;
  CHAR16 shifted;
};

// Scan codes as the firmware's input keys carry them.
constexpr UINT16 kScanUp = 1, kScanDown = 2, kScanRight = 3, kScanLeft = 4, kScanHome = 5, kScanEnd = 6,
                 kScanInsert = 7, kScanDelete = 8, kScanPageUp = 9, kScanPageDown = 0x0A, kScanF1 = 0x0B,
                 kScanEscape = 0x17;

constexpr KeyPair kTable[] = {
    {0x04, 0, u'a', u'A'}, {0x05, 0, u'b', u'B'}, {0x06, 0, u'c', u'C'}, {0x07, 0, u'd', u'D'},
    {0x08, 0, u'e', u'E'}, {0x09, 0, u'f', u'F'}, {0x0A, 0, u'g', u'G'}, {0x0B, 0, u'h', u'H'},
    {0x0C, 0, u'i', u'I'}, {0x0D, 0, u'j', u'J'}, {0x0E, 0, u'k', u'K'}, {0x0F, 0, u'l', u'L'},
    {0x10, 0, u'm', u'M'}, {0x11, 0, u'n', u'N'}, {0x12, 0, u'o', u'O'}, {0x13, 0, u'p', u'P'},
    {0x14, 0, u'q', u'Q'}, {0x15, 0, u'r', u'R'}, {0x16, 0, u's', u'S'}, {0x17, 0, u't', u'T'},
    {0x18, 0, u'u', u'U'}, {0x19, 0, u'v', u'V'}, {0x1A, 0, u'w', u'W'}, {0x1B, 0, u'x', u'X'},
    {0x1C, 0, u'y', u'Y'}, {0x1D, 0, u'z', u'Z'},
    {0x1E, 0, u'1', u'!'}, {0x1F, 0, u'2', u'@'}, {0x20, 0, u'3', u'#'}, {0x21, 0, u'4', u'$'},
    {0x22, 0, u'5', u'%'}, {0x23, 0, u'6', u'^'}, {0x24, 0, u'7', u'&'}, {0x25, 0, u'8', u'*'},
    {0x26, 0, u'9', u'('}, {0x27, 0, u'0', u')'},
    {0x28, 0, 13, 13}, {0x29, kScanEscape, 0, 0}, {0x2A, 0, 8, 8}, {0x2B, 0, 9, 9}, {0x2C, 0, 32, 32},
    {0x2D, 0, u'-', u'_'}, {0x2E, 0, u'=', u'+'}, {0x2F, 0, u'[', u'{'}, {0x30, 0, u']', u'}'},
    {0x31, 0, u'\\', u'|'}, {0x33, 0, u';', u':'}, {0x34, 0, u'\'', u'"'}, {0x35, 0, u'`', u'~'},
    {0x36, 0, u',', u'<'}, {0x37, 0, u'.', u'>'}, {0x38, 0, u'/', u'?'},
    {0x3A, kScanF1 + 0, 0, 0}, {0x3B, kScanF1 + 1, 0, 0}, {0x3C, kScanF1 + 2, 0, 0}, {0x3D, kScanF1 + 3, 0, 0},
    {0x3E, kScanF1 + 4, 0, 0}, {0x3F, kScanF1 + 5, 0, 0}, {0x40, kScanF1 + 6, 0, 0}, {0x41, kScanF1 + 7, 0, 0},
    {0x42, kScanF1 + 8, 0, 0}, {0x43, kScanF1 + 9, 0, 0}, {0x44, kScanF1 + 10, 0, 0}, {0x45, kScanF1 + 11, 0, 0},
    {0x49, kScanInsert, 0, 0}, {0x4A, kScanHome, 0, 0}, {0x4B, kScanPageUp, 0, 0}, {0x4C, kScanDelete, 0, 0},
    {0x4D, kScanEnd, 0, 0}, {0x4E, kScanPageDown, 0, 0}, {0x4F, kScanRight, 0, 0}, {0x50, kScanLeft, 0, 0},
    {0x51, kScanDown, 0, 0}, {0x52, kScanUp, 0, 0},
    {0x54, 0, u'/', u'/'}, {0x55, 0, u'*', u'*'}, {0x56, 0, u'-', u'-'}, {0x57, 0, u'+', u'+'}, {0x58, 0, 13, 13},
    {0x59, 0, u'1', u'1'}, {0x5A, 0, u'2', u'2'}, {0x5B, 0, u'3', u'3'}, {0x5C, 0, u'4', u'4'},
    {0x5D, 0, u'5', u'5'}, {0x5E, 0, u'6', u'6'}, {0x5F, 0, u'7', u'7'}, {0x60, 0, u'8', u'8'},
    {0x61, 0, u'9', u'9'}, {0x62, 0, u'0', u'0'}, {0x63, 0, u'.', u'.'},
    {0x64, 0, u'\\', u'|'},
};
static_assert(sizeof(kTable) / sizeof(kTable[0]) == 91);

// Usages as the key state reports them (0x70 in the high byte) or with the bare page number.
bool HidUsage(UINT16 usage, UINT8 *hid) {
  UINT16 page = usage & 0xFF00;
  if (page != 0x7000 && page != 0x0700 && page != 0) return false;
  *hid = static_cast<UINT8>(usage & 0xFF);
  return true;
}

}  // namespace

EFI_INPUT_KEY KeyTranslate(UINT16 usage, BOOLEAN shifted) {
  UINT8 hid;
  if (HidUsage(usage, &hid))
    for (const KeyPair &k : kTable)
      if (k.usage == hid) return {k.scan, shifted ? k.shifted : k.plain};
  return {0, 0};
}

BOOLEAN KeyUsageIsLetter(UINT16 usage) {
  UINT8 hid;
  return HidUsage(usage, &hid) && hid >= 0x04 && hid <= 0x1D;
}

UINTN KeyTranslationTableSize() { return sizeof(kTable) / sizeof(kTable[0]); }
