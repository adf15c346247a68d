// The boot screen: graphics opened on the console, the logo or failure image on the background, the network
// boot animation, and the panic dialog.
#pragma once

#include "efi/types.h"
#include "graphics/boot_logo.h"
#include "graphics/display_scale.h"
#include "graphics/graphics_connect.h"
#include "graphics/kernel_video.h"

// The animation sits this far below the centre (twice as far with double density).
constexpr UINTN kAnimationOffset = 200;
constexpr UINTN kAnimationFrames = 18;
constexpr UINT64 kAnimationPeriod = 1'000'000;  // 100 ns units: 0.1 s

// Reads the one-shot "BlackMode" request (1 byte, firmware namespace): a nonzero value sets kBootBlackMode;
// the variable is deleted either way once found.
void ReadBlackModeRequest();
// Switches the console to graphics and binds the output; sets kBootGraphicsShown.
//   EFI_SUCCESS      ready to draw
//   EFI_UNSUPPORTED  no output or a Blt-only display
EFI_STATUS OpenBootGraphics();
// Kind 1: background, then (unless black mode was asked for) the logo, and on a network boot the animation.
// Kind 2: background and the failure image. Only in graphics mode with a bound output; failures are silent.
void DrawBootGraphics(UINT32 kind);
// Closes the animation's timer event and repaints its area with the background.
void StopAnimation();
// The background, then the panic dialog centred.
void DrawPanicDialog();
// The animation frame shown now (0 to 17); for tests.
UINTN AnimationFrame();
