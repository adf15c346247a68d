#include "graphics/boot_screen.h"

#include "boot/boot_globals.h"
#include "diag/performance_records.h"
#include "graphics/boot_images.h"
#include "graphics/console_mode.h"
#include "graphics/graphics_output.h"
#include "lib/firmware_services.h"
#include "lib/tracked_events.h"
#include "lib/tracked_memory.h"
#include "platform/settings.h"

namespace {

struct Animation {
  UINT8 *Strip;  // 18 frames, one below the other
  UINTN Width, FrameHeight;
  UINTN X, Y;
  UINTN Frame;
};
constinit Animation gAnimation = {};

void DrawAnimationFrame() {
  // Four bytes per pixel: frames of 64 x 64 take 16384 bytes, so frame 3 starts at 49152.
  const UINTN frame_bytes = gAnimation.Width * gAnimation.FrameHeight * 4;
  DrawImage(gAnimation.X, gAnimation.Y, gAnimation.Width, gAnimation.FrameHeight,
            gAnimation.Strip + frame_bytes * gAnimation.Frame);
}

void EFIAPI AnimationTick(EFI_EVENT, void *) {
  if (!gAnimation.Strip) return;
  gAnimation.Frame = gAnimation.Frame + 1 >= kAnimationFrames ? 0 : gAnimation.Frame + 1;
  DrawAnimationFrame();
}

void ReleaseAnimationStrip() {
  if (gAnimation.Strip) FreeTrackedPool(gAnimation.Strip);
  gAnimation = {};
}

void StartAnimation() {
  if (gBoot.AnimationEvent) return;  // one animation at a time
  CHAR8 name[32];
  UINT8 *strip = nullptr;
  UINTN width = 0, height = 0;
  if (!BootImageName("Quillboot", name, sizeof name) || EFI_ERROR(DecodeBootImage(name, &strip, &width, &height)))
    return;
  BlendOverBackground(strip, width * height);
  const UINTN frame_height = height / kAnimationFrames;
  const UINTN offset = DoubleDensity() ? 2 * kAnimationOffset : kAnimationOffset;
  if (width > gBootScreen.Width || frame_height > gBootScreen.Height ||
      (gBootScreen.Height - frame_height) / 2 + offset + frame_height > gBootScreen.Height) {
    FreeTrackedPool(strip);  // the animation would leave the screen
    return;
  }
  // A strip left from a boot that ended in the failure exit went with the tracked memory: not freed here.
  gAnimation = {strip, width, frame_height, (gBootScreen.Width - width) / 2,
                (gBootScreen.Height - frame_height) / 2 + offset, 0};
  DrawAnimationFrame();

  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(CreateTrackedEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AnimationTick, nullptr, &event))) {
    ReleaseAnimationStrip();  // frame 0 stays on the screen
    return;
  }
  if (EFI_ERROR(bs->SetTimer(event, TimerPeriodic, kAnimationPeriod))) {
    CloseTrackedEvent(event);
    ReleaseAnimationStrip();
    return;
  }
  gBoot.AnimationEvent = event;
}

bool CanDraw() {
  return IsGraphicsMode() == kConsoleModeGraphics && (gBootScreen.Gop || gBootScreen.Uga) && gBootScreen.Width &&
         gBootScreen.Height;
}

}  // namespace

void ReadBlackModeRequest() {
  UINT8 value = 0;
  UINTN size = sizeof(value);
  EFI_STATUS status =
      gFirmware.RuntimeServices->GetVariable(u"BlackMode", &kOrvelFirmwareVariableGuid, nullptr, &size, &value);
  if (status == EFI_NOT_FOUND) return;
  if (!EFI_ERROR(status) && size == 1 && value != 0) gBoot.BootFlags |= kBootBlackMode;
  gFirmware.RuntimeServices->SetVariable(u"BlackMode", &kOrvelFirmwareVariableGuid, 0, 0, nullptr);
}

EFI_STATUS OpenBootGraphics() {
  SetConsoleMode(EfiConsoleControlScreenGraphics);
  EFI_STATUS status = BindGraphicsOutput();
  if (EFI_ERROR(status)) return status;
  gBoot.BootFlags |= kBootGraphicsShown;
  return EFI_SUCCESS;
}

void DrawBootGraphics(UINT32 kind) {
  if (!CanDraw()) return;
  UINT8 *logo = nullptr;
  UINTN width = 0, height = 0;
  // Without a picture the background is still painted.
  if (EFI_ERROR(SelectLogo(kind, &logo, &width, &height))) logo = nullptr;

  if (kind == kBootGraphicsFailure) {
    FillRect(0, 0, gBootScreen.Width, gBootScreen.Height);
    if (logo) DrawImageCentred(width, height, logo);
  } else {
    PerfMark("Start DrawColorRectangle");
    FillRect(0, 0, gBootScreen.Width, gBootScreen.Height);
    PerfMark("End DrawColorRectangle");
    if (logo && !(gBoot.BootFlags & kBootBlackMode)) {
      PerfMark("Start DrawDataRectangle");
      DrawImageCentred(width, height, logo);
      PerfMark("End DrawDataRectangle");
      if (gBoot.BootFlags & kBootNetwork) StartAnimation();
    }
  }
  if (logo) FreeTrackedPool(logo);
}

void StopAnimation() {
  if (gBoot.AnimationEvent) {
    CloseTrackedEvent(gBoot.AnimationEvent);
    gBoot.AnimationEvent = nullptr;
  }
  if (gAnimation.Strip) FillRect(gAnimation.X, gAnimation.Y, gAnimation.Width, gAnimation.FrameHeight);
  ReleaseAnimationStrip();
}

void DrawPanicDialog() {
  if (!CanDraw()) return;
  FillRect(0, 0, gBootScreen.Width, gBootScreen.Height);
  CHAR8 name[32];
  UINT8 *pixels = nullptr;
  UINTN width = 0, height = 0;
  if (!BootImageName("PanicDialog", name, sizeof name) || EFI_ERROR(DecodeBootImage(name, &pixels, &width, &height)))
    return;
  BlendOverBackground(pixels, width * height);
  DrawImageCentred(width, height, pixels);
  FreeTrackedPool(pixels);
}

UINTN AnimationFrame() { return gAnimation.Frame; }
