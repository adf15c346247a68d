// simfw's audio: the HD-audio protocol and the beep generator of firmware/common on the virtual clock. Each
// sound is logged as "HdAudio.Play" (size, milliseconds) with its name, each beep as "HdAudio.Beep" or
// "BeepGen.Beep" (count, tone, duration).
#pragma once

#include "efi/types.h"

namespace simfw {

EFI_STATUS InstallAudio();

}  // namespace simfw
