// Boot graphics are not drawn yet: every step reports that there is nothing to show.
#include "graphics/boot_screen.h"

#include "boot/boot_globals.h"

void ApplyDisplayScale() {}
void ReadBlackModeRequest() {}
void ConnectGraphics(bool, bool) {}
EFI_STATUS OpenBootGraphics() { return EFI_UNSUPPORTED; }
EFI_STATUS GetVideoInfo() { return EFI_UNSUPPORTED; }
void DrawBootGraphics(UINT32) {}

void StopAnimation() {
  if (!gBoot.AnimationEvent) return;
  gBoot.BootServices->CloseEvent(gBoot.AnimationEvent);
  gBoot.AnimationEvent = nullptr;
}
