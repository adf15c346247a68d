// Timed view fades: a view's transparency moved to a target along a sine-shaped curve, one frame per tick of
// the screen's 34 ms timer. The timer exists only while some view of the screen is fading.
#pragma once

#include "efi/types.h"
#include "lib/fixed_point.h"
#include "ui/drawing/view.h"

constexpr UINT32 kDUFadeFrameMs = 34;
constexpr UINT32 kDUFadeCurveEaseOut = 1;    // quick start, slow end: a quarter sine wave
constexpr UINT32 kDUFadeCurveEaseInOut = 2;  // slow start and end: half a cosine wave

typedef VOID (*DUViewAnimationCompletion)(DUView *view, VOID *context);

struct DUViewAnimation {
  ListEntry link;  // among every fading view
  DUView *view;
  DUScreen *screen;
  UINT32 duration;  // ms
  UINT32 curve;
  UINT8 start;
  UINT8 target;
  UINT32 frames;  // duration / 34
  UINT32 frame;
  DUViewAnimationCompletion completion;
  VOID *context;
  BOOLEAN finished;  // at its target, its completion not yet called
};

// Starts (or restarts from the current transparency) the view's fade. The view must be on a screen.
// EFI_INVALID_PARAMETER for a missing view or an unknown curve, EFI_NOT_READY off screen, EFI_OUT_OF_RESOURCES.
// A fade shorter than one frame sets the target at once and completes.
EFI_STATUS DUViewAnimateTransparency(DUView *view, UINT8 target, UINT32 curve, UINT32 durationMs);
// The callback of the view's running fade, called once when it reaches its target. EFI_NOT_FOUND when the
// view is not fading.
EFI_STATUS DUViewSetAnimationCompletion(DUView *view, DUViewAnimationCompletion completion, VOID *context);
BOOLEAN DUViewIsFading(const DUView *view);
// Ends the view's fade where it stands, without its callback.
VOID DUViewStopFade(DUView *view);
// 16.16 sine of a whole angle in tenths of a degree, from the 360-entry table with linear interpolation.
Fixed DUFixedSin(INT32 decidegrees);
// The curve's progress (16.16, 0 to 1) at frame of frames.
Fixed DUFadeCurveValue(UINT32 curve, UINT32 frame, UINT32 frames);
// One tick of the screen's fades (the timer's work; exposed for tests).
VOID _DUScreenFadeTick(DUScreen *screen);
