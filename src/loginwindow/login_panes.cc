// The panes of the window (users, login, Narrix, master password, recovery key), the moves between them and
// the key actions each one installs in the keyboard center.
#include "graphics/console_mode.h"
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "loginwindow/login_sounds.h"
#include "loginwindow/login_window_internal.h"
#include "ui/drawing/screen.h"
#include "ui/events/timers.h"
#include "ui/resources/archive_images.h"
#include "ui/widgets/password_field.h"
#include "ui/widgets/push_button.h"

namespace {

// The keyboard center hands its context pointer to the key actions, and the cast is unchecked, so
// that context must be a LoginWindow.
LoginWindow *Window(KeyboardCenter *center) {
  return center ? static_cast<LoginWindow *>(center->context) : nullptr;
}

// The result is dropped here: a NarrixOn or NarrixOff that cannot be played stays silent, whereas
// AnnounceFocus looks at the same result and beeps.
VOID Speak(LoginWindow *lw, const CHAR8 *name) { _LW_NarrixPlaySound(lw, name); }

// A field taking focus in the Narrix pane says so; when it cannot be heard it beeps (once for the name, twice
// for the password).
VOID AnnounceFocus(LoginWindow *lw, BOOLEAN nameField) {
  if (!_LW_NarrixPlaySound(lw, nameField ? "sound_SCREFIAudio.Username" : "sound_SCREFIAudio.Password"))
    _LW_Beep(lw, nameField ? 1 : 2);
}

// Null views are skipped, so callers can pass optional buttons and frames without testing them
// first.
VOID Show(DUView *view, BOOLEAN visible) {
  if (view) DUViewSetVisible(view, visible);
}

// Visibility and transparency are separate: 0 is opaque and 255 fully transparent. A view that was
// faded out needs both set, or it would be visible in name only.
VOID ShowOpaque(DUView *view) {
  if (!view) return;
  DUViewSetTransparency(view, 0);
  DUViewSetVisible(view, true);
}

// Gives or takes the field's focus and shows the matching frame.
VOID FocusField(DUView *field, DUView *focusFrame, DUView *noFocusFrame, BOOLEAN focus) {
  // Without a field its frames are left untouched too, so no empty frame appears on the screen.
  if (!field) return;
  UIPasswordTextFieldSetFocus(field, focus);
  Show(field, true);
  // When one view serves as both frames it is not hidden first, since the next line has to show it
  // whichever way the focus goes.
  if (focusFrame != noFocusFrame) Show(focusFrame, focus);
  ShowOpaque(focus ? focusFrame : noFocusFrame);
}

// The common way back for Escape, the back button and the Narrix toggle. paneState is not changed
// here, because _LW_UsersPane_SetupUI must still see the Narrix pane in it to speak NarrixOff.
VOID GoToUsersPane(LoginWindow *lw) {
  DUView *login[] = {lw->passwordField,      lw->passwordFocusFrame, lw->passwordNoFocusFrame, lw->nameField,
                     lw->nameFocusFrame,     lw->nameNoFocusFrame,   lw->masterFocusFrame,     lw->masterNoFocusFrame,
                     lw->recoveryField,      lw->recoveryFocusFrame, lw->recoveryNoFocusFrame, lw->goButton,
                     lw->goBackButton,       lw->passwordHintButton};
  _LW_RemoveHintPopover(lw);
  _LW_RemoveGuestPopover(lw);
  // Coming from the Users pane itself there are no login views to fade, so only the setup is
  // repeated.
  if (lw->paneState != kLWPaneUsers) _LW_FadeViews(lw, login, sizeof(login) / sizeof(login[0]), 255, kLWFadeMs);
  _LW_UsersPane_SetupUI(lw, false);
}

// Enter in the Narrix pane's name field: the typed name chooses the user.
VOID NarrixFindUser(LoginWindow *lw) {
  LWUserRef *found = nullptr;
  // The field can give its text as read under each keyboard type, so the same key presses are
  // tried as several names. The first non-empty reading that matches a user wins and ends the
  // loop.
  for (UINT32 type : kEFIKeyboardTypes) {
    const CHAR16 *typed = UIPasswordTextFieldGetPassword(lw->nameField, type);
    if (typed && typed[0] && (found = _LW_FindUser(lw, typed, false, false))) break;
  }
  // Stored even when null, so a failed search cannot leave an earlier user selected for the
  // password that follows.
  lw->selectedUser = found;
  if (!found) {
    // No match starts the pane over: the fields are wiped, the name field has the focus again and
    // its announcement tells the user to type once more.
    _LW_NarrixPane_SetupUI(lw, nullptr);
    return;
  }
  // The name field gives up the focus before the password field takes it. EnterNarrix and
  // TabNarrix test the name field first, so with both focused they would never reach the password.
  FocusField(lw->nameField, lw->nameFocusFrame, lw->nameNoFocusFrame, false);
  FocusField(lw->passwordField, lw->passwordFocusFrame, lw->passwordNoFocusFrame, true);
  AnnounceFocus(lw, false);
  _LW_Draw(lw);
}

// Login, master password and recovery key panes share this Enter action, so the field and its
// frames are looked up at the time of the key press instead of being fixed when the action is
// installed.
VOID ValidateActive(LoginWindow *lw) {
  DUView *focus, *noFocus;
  _LW_ActivePasswordFrames(lw, &focus, &noFocus);
  _LW_LoginPane_ValidatePassword(lw, _LW_ActivePasswordField(lw), focus, noFocus);
}

UINTN EnterUsers(KeyboardCenter *center, KeyEvent *) {
  LoginWindow *lw = Window(center);
  return _LW_UsersPane_UsersCarouselViewClickCallback_deferred(nullptr, reinterpret_cast<UINT64>(lw), 0);
}
UINTN PreviousUser(KeyboardCenter *center, KeyEvent *) {
  LoginWindow *lw = Window(center);
  if (lw->usersSelection > 0) _LW_UsersPaneSelect(lw, lw->usersSelection - 1);
  _LW_Draw(lw);
  return 0;
}
UINTN NextUser(KeyboardCenter *center, KeyEvent *) {
  LoginWindow *lw = Window(center);
  if (lw->usersSelection + 1 < lw->userCount) _LW_UsersPaneSelect(lw, lw->usersSelection + 1);
  _LW_Draw(lw);
  return 0;
}
UINTN EscapeToUsers(KeyboardCenter *center, KeyEvent *) {
  GoToUsersPane(Window(center));
  return 0;
}
UINTN EnterValidate(KeyboardCenter *center, KeyEvent *) {
  LoginWindow *lw = Window(center);
  if (lw->paneState == kLWPaneLogin && lw->selectedUser == lw->guestUser) return 0;  // the guest has no password
  ValidateActive(lw);
  return 0;
}
UINTN EnterNarrix(KeyboardCenter *center, KeyEvent *) {
  LoginWindow *lw = Window(center);
  if (UIPasswordTextFieldHasFocus(lw->nameField)) {
    NarrixFindUser(lw);
  } else if (UIPasswordTextFieldHasFocus(lw->passwordField)) {
    if (!lw->selectedUser) return UI_ERROR_LOG("selectedUser is NULL");
    UIPasswordTextFieldSetEnabled(lw->nameField, false);
    BOOLEAN accepted =
        _LW_LoginPane_ValidatePassword(lw, lw->passwordField, lw->passwordFocusFrame, lw->passwordNoFocusFrame);
    if (!accepted) UIPasswordTextFieldSetEnabled(lw->nameField, true);
  }
  return 0;
}
UINTN TabNarrix(KeyboardCenter *center, KeyEvent *event) {
  LoginWindow *lw = Window(center);
  if (UIPasswordTextFieldHasFocus(lw->nameField)) return EnterNarrix(center, event);
  if (!UIPasswordTextFieldHasFocus(lw->passwordField))
    return UI_ERROR_LOG("(ASSERT) both usernameField and passwordField have no focus");
  FocusField(lw->passwordField, lw->passwordFocusFrame, lw->passwordNoFocusFrame, false);
  FocusField(lw->nameField, lw->nameFocusFrame, lw->nameNoFocusFrame, true);
  AnnounceFocus(lw, true);
  _LW_Draw(lw);
  return 0;
}
UINTN ToggleNarrix(KeyboardCenter *center, KeyEvent *) {
  LoginWindow *lw = Window(center);
  if (lw->paneState == kLWPaneNarrix && lw->userCount == 1) {
    // One user has no users pane: Narrix gives way to that user's login pane.
    Speak(lw, "sound_SCREFIAudio.NarrixOff");
    lw->selectedUser = lw->users[0];
    _LW_LoginPane_SetupUI(lw);
  } else if (lw->paneState == kLWPaneNarrix) {
    GoToUsersPane(lw);
  } else {
    Speak(lw, "sound_SCREFIAudio.NarrixOn");
    _LW_NarrixPane_SetupUI(lw, nullptr);
  }
  return 0;
}
UINTN SwitchConsoleMode(KeyboardCenter *center, KeyEvent *) {
  LoginWindow *lw = Window(center);
  SetConsoleMode(ConsoleIsTextMode() ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText);
  if (lw->screen) lw->screen->drawnOnce = false;
  _LW_Draw(lw);
  return 0;
}

// Thin lines through the centre and every 100 points from it: a debugging aid for the layout.
UINTN ToggleLayoutGuide(KeyboardCenter *center, KeyEvent *) {
  LoginWindow *lw = Window(center);
  // A non-null layoutGuide means that the guide is on. This is why the failure paths below put it
  // back to null: otherwise the next press would try to remove a view that is not on the screen.
  if (lw->layoutGuide) {
    _LW_RemoveView(lw, lw->layoutGuide);
    lw->layoutGuide = nullptr;
    _LW_Draw(lw);
    return 0;
  }
  DUSize size = lw->screen->size;
  // Both sides are widened before the multiplication, so the pixel count is not computed in 32
  // bits.
  UINTN count = static_cast<UINTN>(size.width) * static_cast<UINTN>(size.height);
  DUPixel *pixels = static_cast<DUPixel *>(AllocateZeroPool(count * sizeof(DUPixel)));
  if (!pixels) return UI_ERROR_LOG("no memory for the layout guide");
  DUPixel clear = DUColor(0, 0, 0, 255), line = DUColor(0xFF, 0, 0xFF, 0x40);
  INT32 step = 100 * static_cast<INT32>(lw->scale);
  INT32 cx = size.width / 2, cy = size.height / 2;
  for (INT32 y = 0; y < size.height; y++)
    for (INT32 x = 0; x < size.width; x++) {
      // Distances are taken from the centre, and a negative multiple also leaves remainder 0, so
      // the lines run both ways. At scale 1 and a width of 1440 the centre is 720, and the first
      // vertical line is at x = 20, because -700 % 100 is 0.
      BOOLEAN on = (x - cx) % step == 0 || (y - cy) % step == 0;
      pixels[static_cast<UINTN>(y) * size.width + x] = on ? line : clear;
    }
  if (DUViewCreate(&lw->layoutGuide, DURectMake(0, 0, size.width, size.height)) != EFI_SUCCESS) {
    // No view exists yet to hold the pixels, so they are freed here. Once _LW_SetViewImage has
    // been called, this function deals only with the view.
    FreePoolIfAny(pixels);
    lw->layoutGuide = nullptr;
    return 1;
  }
  _LW_SetViewImage(lw->layoutGuide, pixels, size);
  DUViewSetZOrder(lw->layoutGuide, kDUZOrderMax);
  if (EFI_ERROR(DUScreenAddView(lw->screen, lw->layoutGuide))) {
    DUViewDestroy(lw->layoutGuide);
    lw->layoutGuide = nullptr;
  }
  _LW_Draw(lw);
  return 0;
}

}  // namespace

// Reads paneState, so each pane setup must set that before calling here. The back and go buttons
// run the escape and enter actions of this same table, so a change to it alters the buttons as
// well.
VOID _LW_SetKeyActionsForPane(LoginWindow *lw) {
  KeyboardActions *a = KeyboardCenterActions(lw->keyboardCenter);
  if (!a) return;
  // Cleared first, because a pane sets only the keys it uses: without this the arrows of the Users
  // pane or the Tab of the Narrix pane would still act in the next one.
  KeyboardCenterClearActions(lw->keyboardCenter);
  a->commandF5 = ToggleNarrix;
  a->commandShiftControlOptionF1 = SwitchConsoleMode;
  a->commandShiftControlOptionF2 = ToggleLayoutGuide;
  a->commandSpace = _LW_FlashFlagPicker;
  a->modifiersChanged = _LW_ModifiersChanged;
  switch (lw->paneState) {
    case kLWPaneUsers:
      a->enter = EnterUsers;
      a->up = a->left = PreviousUser;
      a->down = a->right = NextUser;
      a->otherKey = _LW_TypeSelect;
      break;
    case kLWPaneNarrix:
      a->enter = EnterNarrix;
      a->tab = TabNarrix;
      a->escape = EscapeToUsers;
      break;
    // Login, master password and recovery key: all three have one field to validate and the users
    // list to return to.
    default:
      a->enter = EnterValidate;
      a->escape = EscapeToUsers;
      break;
  }
}

// Called on pane changes so that typed names, passwords and recovery keys do not stay in the
// fields for the next pane, including what was typed to search the users list.
VOID _LW_WipeFields(LoginWindow *lw) {
  DUView *fields[] = {lw->nameField, lw->passwordField, lw->recoveryField, lw->typeSelectField};
  for (DUView *field : fields)
    if (field) UIPasswordTextFieldZeroOut(field);
}

VOID _LW_HideLoginViews(LoginWindow *lw) {
  DUView *login[] = {lw->nameField,          lw->nameFocusFrame,     lw->nameNoFocusFrame,     lw->passwordField,
                     lw->passwordFocusFrame, lw->passwordNoFocusFrame, lw->masterFocusFrame,   lw->masterNoFocusFrame,
                     lw->recoveryField,      lw->recoveryFocusFrame, lw->recoveryNoFocusFrame, lw->goButton,
                     lw->goBackButton,       lw->passwordHintButton};
  for (DUView *view : login) {
    if (!view) continue;
    DUViewSetVisible(view, false);
    // Set back to opaque while hidden, so a view that was faded out earlier can be seen when a
    // later pane merely makes it visible.
    DUViewSetTransparency(view, 0);
  }
  DUView *fields[] = {lw->nameField, lw->passwordField, lw->recoveryField};
  for (DUView *field : fields)
    if (field) {
      UIPasswordTextFieldSetFocus(field, false);
      // Undoes the lock that EnterNarrix puts on the name field.
      UIPasswordTextFieldSetEnabled(field, true);
    }
}

VOID _LW_UsersPane_SetupUI(LoginWindow *lw, BOOLEAN fadeIn) {
  // Must come before paneState changes on the next line, since the old value tells whether the
  // Narrix pane is being left.
  if (lw->paneState == kLWPaneNarrix) Speak(lw, "sound_SCREFIAudio.NarrixOff");
  lw->paneState = kLWPaneUsers;
  _LW_PositionUIElements(lw, 0, 0);
  // Selecting the same index again brings the user back to the entry they came from. selectedUser
  // is left alone; choosing an entry sets it.
  _LW_UsersPaneSelect(lw, lw->usersSelection);
  Show(lw->usersView, true);
  Show(lw->restartButton, true);
  Show(lw->shutdownButton, true);
  _LW_UsersViewShowList(lw);
  _LW_UsersViewRegisterForEvents(lw, true);
  if (fadeIn && lw->usersView) {
    // Made fully transparent first, so that the fade to 0 has a distance to cover.
    DUViewSetTransparency(lw->usersView, 255);
    _LW_FadeViews(lw, &lw->usersView, 1, 0, kLWFadeMs);
  }
  _LW_HideLoginViews(lw);
  _LW_WipeFields(lw);
  _LW_SetKeyActionsForPane(lw);
  _LW_Draw(lw);
}

VOID _LW_LoginPane_SetupUI(LoginWindow *lw) {
  // GoToSpecialPane sets the master or recovery state before calling here, and it has to survive;
  // coming from any other pane the state becomes login.
  if (lw->paneState != kLWPaneMaster && lw->paneState != kLWPaneRecovery) lw->paneState = kLWPaneLogin;
  _LW_HideLoginViews(lw);
  // Brings the carousel in line with selectedUser. A user who is not in the list matches nothing,
  // and the carousel keeps its selection.
  for (UINT32 i = 0; i < lw->userCount; i++)
    if (lw->users[i] == lw->selectedUser) _LW_UsersPaneSelect(lw, i);
  Show(lw->usersView, true);
  _LW_UsersViewShowSelected(lw);
  Show(lw->restartButton, true);
  Show(lw->shutdownButton, true);
  _LW_PositionUIElements(lw, 0, 0);
  // The null test matters: with no user selected and no guest account both pointers are null and
  // would compare equal, showing the guest popover.
  if (lw->selectedUser && lw->selectedUser == lw->guestUser) {
    if (lw->goBackButton) {
      DUViewSetTransparency(lw->goBackButton, 255);
      DUViewSetVisible(lw->goBackButton, true);
      _LW_FadeViews(lw, &lw->goBackButton, 1, 0, kLWFadeMs);
    }
    _LW_ShowGuestPopover(lw);
  } else {
    DUView *field = _LW_ActivePasswordField(lw);
    DUView *focus, *noFocus;
    _LW_ActivePasswordFrames(lw, &focus, &noFocus);
    if (focus) DUViewSetTransparency(focus, 255);
    FocusField(field, focus, noFocus, true);
    _LW_FadeViews(lw, &focus, 1, 0, kLWFadeMs);
    // A single user has no list to go back to, so the button is hidden.
    Show(lw->goBackButton, lw->userCount > 1);
    _LW_UpdateFieldButtons(lw);
  }
  _LW_SetKeyActionsForPane(lw);
  _LW_Draw(lw);
}

VOID _LW_NarrixPane_SetupUI(LoginWindow *lw, LWUserRef *user) {
  _LW_RemoveHintPopover(lw);
  _LW_RemoveGuestPopover(lw);
  _LW_HideLoginViews(lw);
  _LW_WipeFields(lw);
  lw->paneState = kLWPaneNarrix;
  lw->selectedUser = user;
  // The count belongs to one user's attempts, so it starts again with each new choice.
  lw->failedAttempts = 0;
  _LW_PositionUIElements(lw, 0, 0);
  // Also shows the password field, unfocused, after _LW_HideLoginViews has hidden it; the name
  // field then takes the focus.
  FocusField(lw->passwordField, lw->passwordFocusFrame, lw->passwordNoFocusFrame, false);
  FocusField(lw->nameField, lw->nameFocusFrame, lw->nameNoFocusFrame, true);
  AnnounceFocus(lw, true);
  Show(lw->goBackButton, true);
  _LW_SetKeyActionsForPane(lw);
  _LW_Draw(lw);
}

UINT64 _LW_UsersPane_UsersCarouselViewClickCallback_deferred(RunLoop *, UINT64 window, UINT64) {
  LoginWindow *lw = reinterpret_cast<LoginWindow *>(window);
  if (!lw) return UI_ERROR_LOG("lw is NULL");
  // The click is handled later than it happens, so the pane may have changed by then. A second
  // click that arrives after the login pane is up ends here without resetting anything.
  if (lw->paneState != kLWPaneUsers) return 0;
  LWUserRef *user = _LW_UsersPaneSelection(lw);
  if (!user) return UI_ERROR_LOG("No user was selected in table view");
  lw->selectedUser = user;
  lw->failedAttempts = 0;
  _LW_LoginPane_SetupUI(lw);
  return 0;
}

UINT64 _LW_LoginPane_BackButtonCallback_deferred(RunLoop *, UINT64 window, UINT64) {
  LoginWindow *lw = reinterpret_cast<LoginWindow *>(window);
  KeyboardActions *a = lw ? KeyboardCenterActions(lw->keyboardCenter) : nullptr;
  if (!a || !a->escape) return UI_ERROR_LOG("kactions or kactions->escape is NULL");
  // The button runs whatever Escape does in the present pane. There is no key event to pass, so an
  // escape action must accept null.
  a->escape(lw->keyboardCenter, nullptr);
  return 0;
}

UINT64 _LW_LoginPane_LoginButtonCallback_deferred(RunLoop *, UINT64 window, UINT64) {
  LoginWindow *lw = reinterpret_cast<LoginWindow *>(window);
  KeyboardActions *a = lw ? KeyboardCenterActions(lw->keyboardCenter) : nullptr;
  if (!a || !a->enter) return UI_ERROR_LOG("kactions or kactions->enter is NULL");
  // As with the back button, the enter action gets a null event and must not read it.
  a->enter(lw->keyboardCenter, nullptr);
  return 0;
}

namespace {

// The special user takes over the selection and remembers whose password it resets.
UINTN GoToSpecialPane(LoginWindow *lw, LWUserRef *special, UINT32 pane) {
  // Taken before selectedUser is replaced below, or the special user would be recorded as the one
  // whose password is to be reset.
  LWUserRef *resetUser = lw->selectedUser;
  if (special->PrivateContext)
    special->PrivateContext->overrideUser = resetUser;
  else if (pane == kLWPaneMaster)
    UI_ERROR_LOG("lw->masterUser->PrivateContext is NULL, we wont be able to set the 'overrideUser' property");
  else
    UI_ERROR_LOG("lw->recoveryUser->PrivateContext is NULL, we wont be able to set the 'overrideUser' property");
  _LW_RemoveHintPopover(lw);
  _LW_WipeFields(lw);
  _LW_HideLoginViews(lw);
  // The state, the user and the cleared attempt count must be in place before
  // _LW_LoginPane_SetupUI, which picks the field, the carousel entry and the key actions from
  // them.
  lw->paneState = pane;
  lw->selectedUser = special;
  lw->failedAttempts = 0;
  _LW_LoginPane_SetupUI(lw);
  // The setup hides the back button when there is only one user; the recovery key pane shows it in
  // any case.
  if (pane == kLWPaneRecovery) Show(lw->goBackButton, true);
  _LW_Draw(lw);
  return 0;
}

}  // namespace

UINT64 _LW_LoginPane_GoTo_MasterPasswordPane(RunLoop *, UINT64 window, UINT64) {
  LoginWindow *lw = reinterpret_cast<LoginWindow *>(window);
  if (!lw->masterUser) return UI_ERROR_LOG("No master user was given");
  return GoToSpecialPane(lw, lw->masterUser, kLWPaneMaster);
}

UINT64 _LW_LoginPane_GoTo_RecoveryPasswordPane(RunLoop *, UINT64 window, UINT64) {
  LoginWindow *lw = reinterpret_cast<LoginWindow *>(window);
  if (!lw->recoveryUser) return UI_ERROR_LOG("No recovery user was given");
  return GoToSpecialPane(lw, lw->recoveryUser, kLWPaneRecovery);
}
