// The picture in the middle of the boot screen: a configured file decoded by the firmware's image converter,
// or the built-in logo or failure image.
#pragma once

#include "efi/types.h"

constexpr UINT32 kBootGraphicsLogo = 1;
constexpr UINT32 kBootGraphicsFailure = 2;

// The logo of that kind ("Boot Logo" or "Boot Fail Logo" from the options, else "OrvelLogo" or "CircleSlash"),
// composed over the background, in a new tracked buffer of Blt pixels.
//   EFI_SUCCESS            *pixels (free with FreeTrackedPool), *width, *height
//   EFI_NOT_FOUND          no usable image at all
//   EFI_INVALID_PARAMETER  a null argument or an unknown kind
EFI_STATUS SelectLogo(UINT32 kind, UINT8 **pixels, UINTN *width, UINTN *height);

// A converted image's pixels over the background, by their fourth byte t (transparency, 0 opaque): those with
// t 0 stay, the others become (c * (255 - t) + background * t) / 255, rounded.
void ComposeConvertedImage(UINT8 *pixels, UINTN count);
