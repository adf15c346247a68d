// OS information: the loader tells the firmware which system and vendor are starting.
#pragma once

#include "platform/settings.h"

inline constexpr EFI_GUID gOrvelOsInfoProtocolGuid = kOrvelOsInfoProtocolGuid;

constexpr UINT64 kOsInfoRevisionName = 1;    // OSName is present
constexpr UINT64 kOsInfoRevisionVendor = 2;  // OSVendor is present too

struct ORVEL_OS_INFO_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OSName)(const CHAR8 *Name);
  EFI_STATUS(EFIAPI *OSVendor)(const CHAR8 *Vendor);
};
static_assert(offsetof(ORVEL_OS_INFO_PROTOCOL, OSName) == 8);
static_assert(sizeof(ORVEL_OS_INFO_PROTOCOL) == 24);
