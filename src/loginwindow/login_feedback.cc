// What the window does while a password is typed: the go button appears with the first character, the
// password-hint button (never in the Narrix pane) only while the field is empty, an emptied field takes the
// hint popover away, and in the Narrix pane every change of length is heard.
#include "loginwindow/login_sounds.h"
#include "loginwindow/login_window_internal.h"
#include "ui/widgets/password_field.h"
#include "ui/widgets/text_input.h"

namespace {

// The field whose text drives the buttons in this pane: the password field in panes 1 to 3, the recovery
// field in pane 4.
BOOLEAN DrivesButtons(const LoginWindow *lw, const DUView *field) {
  if (!field) return false;
  if (lw->paneState == kLWPaneRecovery) return field == lw->recoveryField;
  return field == lw->passwordField && lw->paneState >= kLWPaneLogin && lw->paneState <= kLWPaneMaster;
}

BOOLEAN HoldsText(const DUView *field) {
  const UIPasswordTextField *f = UIPasswordTextFieldRecord(const_cast<DUView *>(field));
  return f && f->shownText && EFITextInputCharacterCount(f->shownText) > 0;
}

BOOLEAN SetVisible(DUView *view, BOOLEAN visible) {
  if (!view || view->visible == visible) return false;
  DUViewSetVisible(view, visible);
  return true;
}

VOID TextChanged(DUView *field, VOID *context) {
  LoginWindow *lw = static_cast<LoginWindow *>(context);
  // Fields wiped after the run (or at destroy) leave the buttons alone: the users may be gone by then.
  if (!lw || !lw->running || !DrivesButtons(lw, field)) return;
  BOOLEAN changed = _LW_UpdateFieldButtons(lw);
  if (lw->paneState == kLWPaneNarrix && UIPasswordTextFieldLengthDidChange(field))
    _LW_NarrixPlaySound(lw, "sound_SCREFIAudio.Beep");
  if (changed) _LW_Draw(lw);
}

}  // namespace

BOOLEAN _LW_UpdateFieldButtons(LoginWindow *lw) {
  DUView *field = _LW_ActivePasswordField(lw);
  if (!DrivesButtons(lw, field)) return false;
  BOOLEAN text = HoldsText(field);
  BOOLEAN special = lw->paneState == kLWPaneMaster || lw->paneState == kLWPaneRecovery;
  BOOLEAN hint = !text && lw->paneState != kLWPaneNarrix && (special || _LW_HintAvailable(lw));
  if (!text) _LW_RemoveHintPopover(lw);
  BOOLEAN changed = SetVisible(lw->goButton, text);
  changed = SetVisible(lw->passwordHintButton, hint) || changed;
  return changed;
}

VOID _LW_InstallTextChangedFeedback(LoginWindow *lw) {
  if (lw->passwordField) UIPasswordTextFieldSetTextChangedCallback(lw->passwordField, TextChanged, lw);
  if (lw->recoveryField) UIPasswordTextFieldSetTextChangedCallback(lw->recoveryField, TextChanged, lw);
}
