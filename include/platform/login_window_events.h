// Named events around the login window: signalled when the window appears and when it has gone, so the
// firmware can pause and resume work that would disturb it.
#pragma once

#include "platform/settings.h"

inline constexpr EFI_GUID gOrvelEfiLoginWindowEnterGuid = kOrvelEfiLoginWindowEnterGuid;
inline constexpr EFI_GUID gOrvelEfiLoginWindowExitGuid = kOrvelEfiLoginWindowExitGuid;
