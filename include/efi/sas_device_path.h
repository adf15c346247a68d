// The SAS device-path node: a messaging vendor node with the SAS vendor GUID.
#pragma once

#include "efi/device_path.h"

inline constexpr EFI_GUID EFI_SAS_DEVICE_PATH_GUID = {0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};

#pragma pack(push, 1)
struct SAS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;  // MESSAGING_DEVICE_PATH, MSG_VENDOR_DP
  EFI_GUID Guid;                    // EFI_SAS_DEVICE_PATH_GUID
  UINT32 Reserved;
  UINT64 SasAddress;
  UINT64 Lun;
  UINT16 DeviceTopology;
  UINT16 RelativeTargetPort;
};
#pragma pack(pop)
static_assert(offsetof(SAS_DEVICE_PATH, SasAddress) == 24);
static_assert(offsetof(SAS_DEVICE_PATH, Lun) == 32);
static_assert(offsetof(SAS_DEVICE_PATH, RelativeTargetPort) == 42);
static_assert(sizeof(SAS_DEVICE_PATH) == 44);
