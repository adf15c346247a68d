// High-definition audio: plays recorded sounds and beeps through the built-in speakers.
#pragma once

#include "platform/settings.h"

inline constexpr EFI_GUID gOrvelHighDefinitionAudioProtocolGuid = kOrvelHighDefinitionAudioProtocolGuid;

// Tone values are in hertz and durations in milliseconds.
struct ORVEL_HD_AUDIO_PROTOCOL {
  // Returns once playing has started; Completion is signalled when it ends.
  EFI_STATUS(EFIAPI *Play)(ORVEL_HD_AUDIO_PROTOCOL *This, const VOID *Sound, UINTN SoundSize, EFI_EVENT Completion);
  // Reserved must be 0.
  EFI_STATUS(EFIAPI *Beep)(ORVEL_HD_AUDIO_PROTOCOL *This, UINT32 Count, UINT32 Tone, UINT32 Duration, UINT32 Reserved);
};
static_assert(offsetof(ORVEL_HD_AUDIO_PROTOCOL, Beep) == 8);
static_assert(sizeof(ORVEL_HD_AUDIO_PROTOCOL) == 16);
