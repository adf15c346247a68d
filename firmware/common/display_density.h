// The maker's firmware tells the loader the panel's density in the firmware variable "UIScale". Standard
// firmware and simfw have no panel to ask, so both take it from the screen's mode: double density from
// 2560 x 1600 on (twice OVMF's usual 1280 x 800 in each direction), as a panel of that size is. Both leave a
// "UIScale" the machine description sets as it is.
#pragma once

#include "efi/types.h"

inline constexpr UINT32 kDoubleDensityMinWidth = 2560;
inline constexpr UINT32 kDoubleDensityMinHeight = 1600;
// Boot-service and runtime access, not kept across a restart: the firmware sets it anew at every start.
inline constexpr UINT32 kUIScaleAttributes = 6;

// The "UIScale" value for a screen of this size: 2 for double density, 1 otherwise.
inline UINT8 DisplayDensityScale(UINT32 width, UINT32 height) {
  return width >= kDoubleDensityMinWidth && height >= kDoubleDensityMinHeight ? 2 : 1;
}
