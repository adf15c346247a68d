// Checking a typed password: each of the three keyboard-type texts goes to the verify callback until one is
// accepted; a refusal waits longer after every failure past the fifth, shakes the field and may show the hint.
#include "lib/ui_error_log.h"
#include "loginwindow/login_sounds.h"
#include "loginwindow/login_window_internal.h"
#include "ui/widgets/password_field.h"
#include "ui/widgets/push_button.h"

namespace {

// The shake: horizontal offsets in screen pixels, one frame each.
constexpr INT32 kShakeOffsets[] = {-13, 13, -13, 13, -13, 0};
constexpr UINT32 kShakeFrameMs = 50;

// The order the texts are tried in: the type the dots follow first.
constexpr UINT32 kTryOrder[3] = {46, 47, 45};

BOOLEAN Verify(LoginWindow *lw, DUView *field) {
  if (!lw->selectedUser) {
    UI_ERROR_LOG("lw->selectedUser is NULL");
    return false;
  }
  if (!lw->verifyPasswordFunction) {
    UI_ERROR_LOG("lw->verifyPasswordFunction is NULL");
    return false;
  }
  for (UINT32 type : kTryOrder) {
    const CHAR16 *text = UIPasswordTextFieldGetPassword(field, type);
    if (text && lw->verifyPasswordFunction(lw, lw->selectedUser, text)) return true;
  }
  return false;
}

VOID SetFrames(DUView *focusFrame, DUView *noFocusFrame, BOOLEAN focus) {
  if (focusFrame == noFocusFrame) return;
  if (focusFrame) DUViewSetVisible(focusFrame, focus);
  if (noFocusFrame) DUViewSetVisible(noFocusFrame, !focus);
}

}  // namespace

BOOLEAN _LW_LoginPane_ValidatePassword(LoginWindow *lw, DUView *field, DUView *focusFrame, DUView *noFocusFrame) {
  if (!lw || !field) {
    UI_ERROR_LOG("lw or field is NULL");
    return false;
  }
  // Keys queued behind an accepted password find the run ending.
  if (!lw->running) return false;
  // While the check runs the field can take no keys and shows that it is busy.
  if (lw->goButton) ButtonSetState(lw->goButton, kButtonStateHighlighted);
  _LW_RemoveHintPopover(lw);
  SetFrames(focusFrame, noFocusFrame, false);
  UIPasswordTextFieldSetFocus(field, false);
  UIPasswordTextFieldSetEnabled(field, false);
  if (lw->goButton) DUViewSetVisible(lw->goButton, false);
  _LW_Draw(lw);

  lw->failedAttempts++;
  if (Verify(lw, field)) {
    if (lw->paneState == kLWPaneNarrix) _LW_Beep(lw, 3);
    UIPasswordTextFieldZeroOut(field);
    _LW_EndRun(lw, kLWExitPasswordAccepted);
    _LW_Draw(lw);
    return true;
  }

  if (lw->paneState == kLWPaneNarrix) _LW_NarrixPlaySound(lw, "sound_SCREFIAudio.UsernameOrPasswordIncorrect");
  if (lw->failedAttempts > kLWFailuresBeforeDelay)
    RunLoopSleep((lw->failedAttempts - kLWFailuresBeforeDelay) * kLWDelayPerFailureMs);
  for (INT32 dx : kShakeOffsets) {
    _LW_PositionUIElements(lw, dx, 0);
    RunLoopDrawAndSleep(lw->screen, kShakeFrameMs);
  }
  // The refused text stays selected so that the next key replaces (and wipes) it.
  UIPasswordTextFieldSelectAll(field);
  if (lw->goButton) {
    ButtonSetState(lw->goButton, kButtonStateNormal);
    DUViewSetVisible(lw->goButton, true);
  }
  SetFrames(focusFrame, noFocusFrame, true);
  UIPasswordTextFieldSetEnabled(field, true);
  UIPasswordTextFieldSetFocus(field, true);
  BOOLEAN special = lw->paneState == kLWPaneMaster || lw->paneState == kLWPaneRecovery;
  if (special || (lw->paneState == kLWPaneLogin && lw->failedAttempts > kLWFailuresBeforeHint))
    _LW_LoginPane_ForgotPassword(nullptr, reinterpret_cast<UINT64>(lw), 0);
  _LW_Draw(lw);
  return false;
}
