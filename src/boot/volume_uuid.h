// The boot volume's identity as text: its GPT partition GUID, or the UUID derived from its HFS+ volume header.
#pragma once

#include "efi/types.h"

constexpr UINTN kVolumeUuidTextSize = 37;  // 36 characters and a NUL

// The namespace of the name-based UUIDs of HFS+ volumes (the volume identifier is the name).
#ifndef VELMAR_HFS_UUID_NAMESPACE
#define VELMAR_HFS_UUID_NAMESPACE {0x6B, 0x2E, 0x51, 0x9C, 0xD4, 0x07, 0x4A, 0x3F, 0x95, 0x1C, 0x28, 0xE0, 0x7D, 0x43, 0xB6, 0xA9}
#endif
inline constexpr UINT8 kHfsUuidNamespace[16] = VELMAR_HFS_UUID_NAMESPACE;

// The unique GUID of the GPT partition the device's path names, in upper case. EFI_UNSUPPORTED when the path
// holds no GPT hard-drive node.
EFI_STATUS GetPartitionUuid(EFI_HANDLE device, CHAR8 text[kVolumeUuidTextSize]);
// The version-3 UUID of the HFS+ (or HFSX) volume on the device, also inside an HFS wrapper, in upper case.
// EFI_UNSUPPORTED for any other volume; the firmware's status when the device cannot be read.
EFI_STATUS GetHfsVolumeUuid(EFI_HANDLE device, CHAR8 text[kVolumeUuidTextSize]);
