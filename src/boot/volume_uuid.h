// The boot volume's identity as text: its GPT partition GUID, or the UUID derived from its HFS+ volume header.
#pragma once

#include "efi/types.h"
#include "platform/settings.h"

constexpr UINTN kVolumeUuidTextSize = 37;  // 36 characters and a NUL

// The unique GUID of the GPT partition the device's path names, in upper case. EFI_UNSUPPORTED when the path
// holds no GPT hard-drive node.
EFI_STATUS GetPartitionUuid(EFI_HANDLE device, CHAR8 text[kVolumeUuidTextSize]);
// The version-3 UUID of the HFS+ (or HFSX) volume on the device, also inside an HFS wrapper, in upper case.
// EFI_UNSUPPORTED for any other volume; the firmware's status when the device cannot be read.
EFI_STATUS GetHfsVolumeUuid(EFI_HANDLE device, CHAR8 text[kVolumeUuidTextSize]);
