// Key state: which keyboard keys and modifiers are held right now.
#pragma once

#include "platform/settings.h"
#include "platform/unused_service.h"

inline constexpr EFI_GUID gOrvelKeyStateProtocolGuid = kOrvelKeyStateProtocolGuid;

// Modifier bits, as in a USB HID boot keyboard report.
constexpr UINT16 kModifierLeftControl = 0x01;
constexpr UINT16 kModifierLeftShift = 0x02;
constexpr UINT16 kModifierLeftAlt = 0x04;
constexpr UINT16 kModifierLeftCommand = 0x08;
constexpr UINT16 kModifierRightControl = 0x10;
constexpr UINT16 kModifierRightShift = 0x20;
constexpr UINT16 kModifierRightAlt = 0x40;
constexpr UINT16 kModifierRightCommand = 0x80;

// Keys are reported as the keyboard usage page in the high byte and the HID usage in the low byte.
constexpr UINT16 kKeyUsagePageKeyboard = 0x7000;
constexpr UINT16 KeyUsage(UINT8 hid_usage) { return static_cast<UINT16>(kKeyUsagePageKeyboard | hid_usage); }

struct ORVEL_KEY_STATE_PROTOCOL {
  ORVEL_UNUSED_SERVICE Unused0;
  // KeyCount: in, the capacity of Keys; out, the number of held keys. When more keys are held than fit,
  // the call answers EFI_BUFFER_TOO_SMALL with the number needed in KeyCount.
  EFI_STATUS(EFIAPI *ReadKeyState)(UINT16 *Modifiers, UINTN *KeyCount, UINT16 *Keys);
};
static_assert(offsetof(ORVEL_KEY_STATE_PROTOCOL, ReadKeyState) == 8);
static_assert(sizeof(ORVEL_KEY_STATE_PROTOCOL) == 16);
