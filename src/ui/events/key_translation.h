// The built-in US keyboard translation of the event service: HID keyboard usages to firmware input keys.
#pragma once

#include "efi/simple_text_in.h"
#include "efi/types.h"

constexpr UINT16 kUsageCapsLock = 0x7039;

// The unshifted or shifted key of a usage (the keyboard page in the high byte, or a bare HID usage);
// an unknown usage gives scan code 0 and character 0.
EFI_INPUT_KEY KeyTranslate(UINT16 usage, BOOLEAN shifted);
// True for the letter usages, which caps lock inverts.
BOOLEAN KeyUsageIsLetter(UINT16 usage);
UINTN KeyTranslationTableSize();
