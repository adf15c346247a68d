// The checks that run beside the window: the lid and idle check every 20 s (a closed lid on battery power or
// a machine nobody touches ends the run), the one-shot recovery message after 60 s, and the pointer watch
// that tells the idle check about pointer activity.
#include "boot/boot_globals.h"
#include "lib/ui_error_log.h"
#include "loginwindow/login_window_internal.h"
#include "platform/smc_io.h"
#include "ui/drawing/screen.h"
#include "ui/events/event_service.h"
#include "ui/events/timers.h"
#include "ui/hardware/smc_reads.h"
#include "ui/widgets/password_field.h"

namespace {

constexpr SMC_KEY kLidKey = SmcKey("MSLD");
// The checks must follow each other; one that finds the lid open or the battery not in use starts
// the count again.
constexpr UINT32 kClosedOnBatteryChecksToExit = 2;
// Transparency taken away per frame: 255 goes to 203, 151, 99, 47 and 0, which makes five frames
// or about 250 ms of sleep.
constexpr UINT8 kRibbonStep = 52;
constexpr UINT32 kRibbonFrameMs = 50;

UINT64 LidCheck_deferred(RunLoop *, UINT64 window, UINT64) {
  _LW_LidCheck(reinterpret_cast<LoginWindow *>(window));
  return 0;
}

// The timer only posts: the check may end the run.
VOID EFIAPI LidCheckNotify(EFI_EVENT, VOID *context) {
  RunLoopPostOnce(LidCheck_deferred, reinterpret_cast<UINT64>(context), 0, "_LW_LidCheck");
}

VOID EFIAPI PointerActivity(InputEvent *event, VOID *context) {
  LoginWindow *lw = static_cast<LoginWindow *>(context);
  if (!event || !lw) return;
  // A move to the position already known is not activity. A button event counts even when the
  // pointer stays in place.
  if (event->Kind == kInputEventPointerMoved && event->X == lw->pointer.x && event->Y == lw->pointer.y) return;
  lw->pointer = {event->X, event->Y};
  lw->pointerEvents++;
}

// The run loop passes its arguments as integers, so the window pointer is cast back here.
UINT64 ShowRecoveryMessage_deferred(RunLoop *, UINT64 window, UINT64) {
  _LW_ShowRecoveryMessage(reinterpret_cast<LoginWindow *>(window));
  return 0;
}

// The timer only posts: the ribbon slides in frame by frame, which needs the clock to run.
VOID EFIAPI RecoveryMessageNotify(EFI_EVENT, VOID *context) {
  _LW_Post(ShowRecoveryMessage_deferred, static_cast<LoginWindow *>(context), "_LW_ShowRecoveryMessage");
}

// With one user the password frame shows its focus as soon as the screen is up.
UINT64 FocusRefresh_deferred(RunLoop *, UINT64 window, UINT64) {
  LoginWindow *lw = reinterpret_cast<LoginWindow *>(window);
  if (!lw->running) return 0;
  DUView *focus, *noFocus;
  _LW_ActivePasswordFrames(lw, &focus, &noFocus);
  if (focus && UIPasswordTextFieldHasFocus(_LW_ActivePasswordField(lw))) DUViewSetNeedsDisplay(focus);
  _LW_Draw(lw);
  return 0;
}

VOID EFIAPI FocusRefreshNotify(EFI_EVENT, VOID *context) {
  _LW_Post(FocusRefresh_deferred, static_cast<LoginWindow *>(context), "_LW_FocusRefresh");
}

}  // namespace

// A failed SMC read counts as an open lid, so a machine that does not answer the key is not ended
// for its lid.
BOOLEAN _LW_LidClosed() {
  UINT8 value = 0;
  if (EFI_ERROR(LWSmcValueForKey(kLidKey, 1, &value))) return false;
  return value != 0;
}

BOOLEAN _LW_IsBatteryPowered() { return LWIsBatteryPowered() != 0; }

// Activity is judged by comparing two counters with their values at the previous check. The run
// ends after enough idle checks in a row, after one idle check that follows a closed lid, or after
// repeated checks with the lid closed on battery power. Outside a run the counters are left
// untouched.
VOID _LW_LidCheck(LoginWindow *lw) {
  if (!lw || !lw->running) return;
  UINT32 keys = lw->keyboardCenter ? lw->keyboardCenter->eventCount : 0;
  BOOLEAN idle = lw->pointerEvents == lw->lastPointerEvents && keys == lw->lastKeyEventCount;
  // Stored before any return, so that the next check compares with this one and not with an older
  // one.
  lw->lastPointerEvents = lw->pointerEvents;
  lw->lastKeyEventCount = keys;
  if (idle) {
    lw->idleChecks++;
    // lidClosedLastCheck still describes the previous check, as it is updated only at the end. A
    // lid found closed at one check with no input before the next therefore ends the run, whatever
    // the power source.
    if (lw->idleChecks >= kLWIdleChecksToExit || lw->lidClosedLastCheck) {
      _LW_EndRun(lw, kLWExitLidOrIdle);
      return;
    }
  } else {
    lw->idleChecks = 0;
  }
  BOOLEAN closed = _LW_LidClosed();
  if (closed && _LW_IsBatteryPowered()) {
    // Input does not reset this count: a lid closed on battery power at two checks, 20 s apart,
    // ends the run even while keys are pressed.
    if (++lw->closedOnBatteryChecks >= kClosedOnBatteryChecksToExit) {
      _LW_EndRun(lw, kLWExitLidOrIdle);
      return;
    }
  } else {
    lw->closedOnBatteryChecks = 0;
  }
  lw->lidClosedLastCheck = closed;
}

VOID _LW_ShowRecoveryMessage(LoginWindow *lw) {
  if (!lw || !lw->running) return;
  if (lw->recoveryMessageShown) {
    UI_ERROR_LOG("DidShowBootRecoveryOSMessage callback has fired already!!!");
    return;
  }
  lw->recoveryMessageShown = true;
  // The recovery message takes the ribbon's place, whatever the preferences put there.
  DUSize size = {};
  DUPixel *pixels = _LW_CopyImage(lw, "loginui_recovery_ribbon.png", &size);
  BOOLEAN had = lw->messageRibbon != nullptr;
  if (pixels && _LW_SetRibbonMessage(lw, pixels, size)) {
    DUViewSetTransparency(lw->messageRibbon, 255);
    if (!had && EFI_ERROR(DUScreenAddView(lw->screen, lw->messageRibbon))) {
      DUViewDestroy(lw->messageRibbon);
      lw->messageRibbon = nullptr;
    }
  }
  if (lw->messageRibbon) {
    DUViewSetVisible(lw->messageRibbon, true);
    _LW_PositionUIElements(lw, 0, 0);
    for (INT32 t = 255; t > 0;) {
      t = t > kRibbonStep ? t - kRibbonStep : 0;
      DUViewSetTransparency(lw->messageRibbon, static_cast<UINT8>(t));
      RunLoopDrawAndSleep(lw->screen, kRibbonFrameMs);
    }
  }
  if (lw->DidShowBootRecoveryOSMessage) lw->DidShowBootRecoveryOSMessage(lw, 0, 0);
}

// The present counter values become the baseline, so that input from before the start is not taken
// for activity at the first check. A timer or handler that cannot be set up does not fail the
// start: the result is 0 in each case, and the window runs with fewer checks.
EFI_STATUS _LW_StartChecks(LoginWindow *lw) {
  lw->idleChecks = 0;
  lw->closedOnBatteryChecks = 0;
  lw->lidClosedLastCheck = false;
  lw->lastKeyEventCount = lw->keyboardCenter ? lw->keyboardCenter->eventCount : 0;
  lw->lastPointerEvents = lw->pointerEvents;
  if (ORVEL_EVENT_PROTOCOL *events = GetEventService()) {
    ORVEL_EVENT_HANDLE handle = nullptr;
    if (!EFI_ERROR(events->RegisterHandler(kInputEventPointerMoved | kInputEventPointerButton, PointerActivity,
                                           &handle, lw)))
      lw->pointerWatch = handle;
  }
  lw->lidCheckTimer = TimerCreate(LidCheckNotify, lw, kLWLidCheckPeriod, true);
  if (!lw->lidCheckTimer) UI_ERROR_LOG("lid check timer create failed");
  // One-shot: the focus is refreshed once per start, and only when there is a single user.
  if (lw->userCount == 1) {
    lw->focusRefreshTimer = TimerCreateAtCallbackLevel(FocusRefreshNotify, lw, kLWFocusRefreshDelay, false);
  }
  if (lw->recoveryMessage) {
    lw->recoveryMessageTimer = TimerCreate(RecoveryMessageNotify, lw, kLWRecoveryMessageDelay, false);
    if (!lw->recoveryMessageTimer) UI_ERROR_LOG("recovery message timer create failed");
  }
  return 0;
}

VOID _LW_StopChecks(LoginWindow *lw) {
  TimerDestroy(lw->lidCheckTimer);
  TimerDestroy(lw->recoveryMessageTimer);
  TimerDestroy(lw->focusRefreshTimer);
  // Cleared together, so that no later code finds a pointer to a destroyed timer.
  lw->lidCheckTimer = lw->recoveryMessageTimer = lw->focusRefreshTimer = nullptr;
  if (lw->pointerWatch) {
    if (ORVEL_EVENT_PROTOCOL *events = GetEventService()) events->UnregisterHandler(lw->pointerWatch);
    // The handle is forgotten even when the event service can no longer be found.
    lw->pointerWatch = nullptr;
  }
}
