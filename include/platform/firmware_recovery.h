// The firmware recovery application: a firmware-volume file, loaded through a firmware-file device path
// node on the volume that holds it.
#pragma once

#include "platform/settings.h"

inline constexpr EFI_GUID gOrvelFirmwareRecoveryAppGuid = kOrvelFirmwareRecoveryAppGuid;
