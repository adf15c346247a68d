// The key state on standard firmware: the keys held at start, then the keys typed on the extended text input.
// Standard firmware reports strokes, not held keys, so each stroke is reported as held for a short while; a
// stroke of a key already held (the keyboard's own repeat) keeps it held.
#pragma once

#include "efi/simple_text_in.h"
#include "efi/system_table.h"
#include "platform/key_state.h"

// How long a stroke reads as held (100-nanosecond units): several of the loader's 10 ms polls, and less than
// the keyboard's repeat period so that a held key stays held without a gap.
constexpr UINT64 kLiveKeyHoldTime = 500000;
// Keys held at once and strokes waiting for a free slot.
constexpr UINTN kLiveKeySlots = 8;
constexpr UINTN kLiveKeyQueueSize = 16;

// The usage (keyboard page in the high byte) and the modifier bits of a stroke. The usage is 0 for a stroke of
// modifiers alone; false when the key has no usage on a US keyboard and no modifiers are held.
bool KeyDataToUsage(const EFI_KEY_DATA *data, UINT16 *usage, UINT16 *modifiers);

// Replaces the key-state protocol on its handle (or installs it when there is none) by one that reports the
// start keys the old one reported until the first stroke arrives, and the strokes read from input after that.
// input may be null (start keys only).
EFI_STATUS InstallLiveKeyState(EFI_BOOT_SERVICES *bs, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *input);
// The live protocol itself, for callers that install it elsewhere.
ORVEL_KEY_STATE_PROTOCOL *LiveKeyStateProtocol();
