// User-interface theme: the background colour the firmware's own screens use.
#pragma once

#include "platform/settings.h"
#include "platform/unused_service.h"

inline constexpr EFI_GUID gOrvelUserInterfaceThemeProtocolGuid = kOrvelUserInterfaceThemeProtocolGuid;

struct ORVEL_USER_INTERFACE_THEME_PROTOCOL {
  ORVEL_UNUSED_SERVICE Unused0;
  // Color's bytes in memory are blue, green, red, 0 (so the value reads 0x00RRGGBB).
  EFI_STATUS(EFIAPI *GetBackgroundColor)(UINT32 *Color);
};
static_assert(offsetof(ORVEL_USER_INTERFACE_THEME_PROTOCOL, GetBackgroundColor) == 8);
static_assert(sizeof(ORVEL_USER_INTERFACE_THEME_PROTOCOL) == 16);
