// Beep generation: short beeps without the audio codec. Tone 0 uses the generator's own pitch.
#pragma once

#include "platform/settings.h"

inline constexpr EFI_GUID gOrvelBeepGenProtocolGuid = kOrvelBeepGenProtocolGuid;

// Tone values are in hertz and durations in milliseconds, as for the audio protocol.
struct ORVEL_BEEP_GEN_PROTOCOL {
  EFI_STATUS(EFIAPI *OrvelBeepGenBeep)(UINT32 Count, UINT32 Tone, UINT32 Duration);
};
static_assert(sizeof(ORVEL_BEEP_GEN_PROTOCOL) == 8);
