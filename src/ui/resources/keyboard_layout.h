// Keyboard layouts in the uchr format: firmware key codes to virtual key codes, and virtual key codes (with the
// modifier state, the keyboard type and the dead-key state) to UTF-16 text. Layouts are read in place.
#pragma once

#include "efi/types.h"

// A layout as it lies in memory (an archive entry or a whole file). Not owned by the translator; every offset
// inside it is checked against `size` before it is followed.
struct EFIKeyboardLayout {
  const UINT8 *data;
  UINT32 size;
};

// Key actions.
constexpr UINT16 kEFIKeyActionDown = 0;
constexpr UINT16 kEFIKeyActionUp = 1;
constexpr UINT16 kEFIKeyActionAutoKey = 2;
constexpr UINT16 kEFIKeyActionDisplay = 3;  // what the key would give, without entering a dead-key state

// Translation options.
constexpr UINT32 kEFIKeyTranslateNoDeadKeysMask = 0x1;

// The modifier byte in the layout's own encoding.
constexpr UINT32 kEFILayoutModifierCommand = 0x01;
constexpr UINT32 kEFILayoutModifierShift = 0x02;
constexpr UINT32 kEFILayoutModifierCapsLock = 0x04;
constexpr UINT32 kEFILayoutModifierOption = 0x08;
constexpr UINT32 kEFILayoutModifierControl = 0x10;

// The keyboard types every typed key is translated for; on the ISO type two keys swap their virtual key codes.
constexpr UINT32 kEFIKeyboardTypeIso = 47;
constexpr UINT32 kEFIKeyboardTypes[3] = {46, 47, 45};

// Firmware key codes are kEFIKeyCodeUsageBase + the USB HID keyboard-page usage.
constexpr UINT16 kEFIKeyCodeUsageBase = 0x7000;
constexpr UINT16 kEFINoVirtualKeyCode = 255;

// HID usage (clamped to 255) to virtual key code; only the low 16 bits are used, 255 means no key.
extern const UINT32 HIDUsageToVirtualKeyCode[256];

// The virtual key code of firmware key code 0x7000 + usage (a bare usage is taken as well) on a keyboard type:
// the table above, with usages 0x35 and 0x64 swapped for kEFIKeyboardTypeIso.
UINT16 EFIVirtualKeyCodeForKeyCode(UINT16 keyCode, UINT32 keyboardType);

// Translates one key. `deadKeyState` is the caller's: 0 at the start, low half the active dead-key state, high half
// the state when the last key went down (for auto-repeat). On success returns 0 with *actualStringLength units in
// unicodeString (at most maxStringLength, not terminated). Returns -1 for invalid arguments, a corrupt layout
// (one console line naming the field) or output that does not fit (what fits is kept); the dead-key state is
// written back on every failure after the layout's header has been accepted.
INT32 EFIKeyTranslate(const EFIKeyboardLayout *layout, UINT16 virtualKeyCode, UINT16 keyAction,
                      UINT32 modifierKeyState, UINT32 keyboardType, UINT32 keyTranslateOptions,
                      UINT32 *deadKeyState, UINTN maxStringLength, UINT16 *actualStringLength,
                      CHAR16 *unicodeString);

// One key down with a fresh dead-key state and no options: zeroes the first outSize bytes of outBuffer and
// translates with outSize as the maximum length in units (callers pass 8 and a buffer of at least 8 units).
// Returns 0, or 1 after a UI error report.
UINTN EFIConvertSingleVirtualKeyCode(const EFIKeyboardLayout *layout, UINT16 virtualKeyCode, UINT32 modifierKeyState,
                                     UINT32 keyboardType, CHAR16 *outBuffer, UINTN outSize, UINT16 *outLength);

// True for the control units that a typed text treats as editing or navigation keys rather than characters.
BOOLEAN EFIIsNonPrintingCharacter(CHAR16 unit);
