// Graphics configuration: display settings of the firmware's graphics driver, chiefly the gamma tables.
#pragma once

#include "platform/settings.h"

inline constexpr EFI_GUID gOrvelGraphicsConfigProtocolGuid = kOrvelGraphicsConfigProtocolGuid;

constexpr UINT32 kGraphicsConfigGamma = 2;
constexpr UINT32 kGammaTableEntries = 1024;

struct ORVEL_GRAPHICS_CONFIG_PROTOCOL {
  UINT64 Revision;
  // Request kGraphicsConfigGamma with TableEntries tables of 16-bit values; 0 entries and no tables
  // restores the driver's own tables.
  EFI_STATUS(EFIAPI *SetGamma)(ORVEL_GRAPHICS_CONFIG_PROTOCOL *This, UINT32 Request, UINT32 TableEntries, const UINT16 *First, const UINT16 *Second, const UINT16 *Third);
};
static_assert(offsetof(ORVEL_GRAPHICS_CONFIG_PROTOCOL, SetGamma) == 8);
static_assert(sizeof(ORVEL_GRAPHICS_CONFIG_PROTOCOL) == 16);
