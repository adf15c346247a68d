// The boot screen: display scale, graphics connection, logo, failure image and the network-boot animation.
#pragma once

#include "efi/types.h"

constexpr UINT32 kBootGraphicsLogo = 1;
constexpr UINT32 kBootGraphicsFailure = 2;

void ApplyDisplayScale();
void ReadBlackModeRequest();
void ConnectGraphics(bool connect_all, bool connect_display);
EFI_STATUS OpenBootGraphics();
EFI_STATUS GetVideoInfo();
// Draws the logo or the failure image; only in graphics mode with a frame buffer.
void DrawBootGraphics(UINT32 kind);
// Closes the animation's timer event and repaints its area with the background.
void StopAnimation();
