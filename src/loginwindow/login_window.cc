// The window's life: create, run once, destroy; the canaries that guard the caller-allocated record, the logo
// delay and the exit record.
#include "loginwindow/login_window.h"

#include "graphics/gamma.h"
#include "lib/memory_utils.h"
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "loginwindow/login_sounds.h"
#include "loginwindow/login_window_internal.h"
#include "ui/drawing/cursor.h"
#include "ui/drawing/screen.h"
#include "ui/events/responder.h"
#include "ui/events/run_loop.h"
#include "ui/events/timers.h"
#include "ui/resources/archive_images.h"
#include "ui/resources/preferences.h"
#include "ui/widgets/password_field.h"

namespace {

// Written at both ends of the record: a caller that overruns or never created the record is caught.
constexpr CHAR8 kLWCanary[kLWCanaryLength + 1] = "lw:canary:guarded-20";
static_assert(sizeof(kLWCanary) == kLWCanaryLength + 1);

// The timer only raises a flag; FadeOutBootLogo polls it. The context is the window itself, so the
// record must stay in place for as long as the timer exists.
VOID EFIAPI LogoDelayElapsed(EFI_EVENT, VOID *context) {
  static_cast<LoginWindow *>(context)->logoDelayElapsed = true;
}

// Compares record addresses, not names: two records describing the same person count as different
// users.
BOOLEAN IsAmongUsers(const LoginWindow *lw, const LWUserRef *user) {
  for (UINT32 i = 0; i < lw->userCount; i++)
    if (lw->users[i] == user) return true;
  return false;
}

// The screen fades in through the display's gamma: black tables, the window drawn, then up to the tables
// "boot-gamma" gives. Without a background the gamma is set at once.
constexpr UINTN kLWGammaFadeMs = 500, kLWGammaFadeSteps = 10;

VOID FadeInThroughGamma(LoginWindow *lw) {
  BlackGamma();
  _LW_Draw(lw);
  FadeGamma(kLWGammaFadeMs, kLWGammaFadeSteps, true);
}

// Step 8 of the run: wait out the logo delay, fade the logo away, fade the screen in when it has a background.
VOID FadeOutBootLogo(LoginWindow *lw, DUView *logo) {
  while (!lw->logoDelayElapsed) RunLoopSleep(10);
  for (UINT32 t = logo->transparency; t < 255;) {
    t = t + 12 > 255 ? 255 : t + 12;
    DUViewSetTransparency(logo, static_cast<UINT8>(t));
    RunLoopDrawAndSleep(lw->screen, 10);
  }
  _LW_RemoveView(lw, logo);
  TimerDestroy(lw->logoTimer);
  lw->logoTimer = nullptr;
  if (lw->backgroundView) FadeInThroughGamma(lw);
}

// A failure does not stop the loop, so each view that cannot be added gets its own log line. The
// last error is returned even when later views succeed, and the caller then gives up the run.
EFI_STATUS AddViewsToScreen(LoginWindow *lw) {
  DUView *views[48];
  UINT32 count = _LW_AllViews(lw, views, 48);
  EFI_STATUS last = EFI_SUCCESS;
  for (UINT32 i = 0; i < count; i++) {
    if (!views[i] || views[i]->screen) continue;
    EFI_STATUS status = DUScreenAddView(lw->screen, views[i]);
    if (EFI_ERROR(status)) {
      UI_ERROR_LOG("ERROR: %s DUScreenAddView( %d ) failed: 0x%X\n", __func__, i, status);
      last = status;
    }
  }
  return last;
}

// Fills the exit record from the selected user; the override user only for an accepted password.
VOID FillExitInfo(LoginWindow *lw, LoginUIExitInfo *exitInfo) {
  exitInfo->exitCode = lw->exitCode;
  // For the other exit codes the selected user may be null, and overrideUser keeps the null that
  // the run wrote when it cleared the record.
  if (lw->exitCode != kLWExitPasswordAccepted) {
    exitInfo->selectedUser = lw->selectedUser;
    return;
  }
  if (!lw->selectedUser) {
    UI_ERROR_LOG("lw->selectedUser is NULL. Impossible to fill in LoginUIExitInfoRef");
    return;
  }
  exitInfo->selectedUser = lw->selectedUser;
  LWUserGraphics *graphics = lw->selectedUser->PrivateContext;
  if (!graphics) {
    UI_ERROR_LOG("userPrivContext is NULL");
    return;
  }
  exitInfo->overrideUser = graphics->overrideUser;
  // A missing override user is only logged: the exit code stays 1, so the reader of the record
  // must check overrideUser before resetting a password.
  if (lw->selectedUser == lw->recoveryUser && !graphics->overrideUser)
    UI_ERROR_LOG("Recovery User logged-in but no user to reset");
  if (lw->selectedUser == lw->masterUser && !graphics->overrideUser)
    UI_ERROR_LOG("Master Password User logged-in but no user to reset");
}

// Exit code 1: everything fades away and the progress bar fades in at two thirds of the screen's height.
VOID ShowProgressBar(LoginWindow *lw) {
  if (lw->screen->cursorView) DUViewSetVisible(lw->screen->cursorView, false);
  DUView *views[48];
  UINT32 count = _LW_AllViews(lw, views, 48);
  _LW_FadeViews(lw, views, count, 255, kLWFadeMs);
  lw->progressBar = _LW_ImageView(lw, "loginui_bootprogressbar.png");
  if (!lw->progressBar) return;
  DURect frame = lw->progressBar->frame;
  // Centred across: a 400 pixel bar on a 1280 x 800 screen lands at x = 440, y = 533, the division
  // dropping the fraction.
  DUViewSetOrigin(lw->progressBar, {(lw->screen->size.width - frame.width) / 2, lw->screen->size.height * 2 / 3});
  // Made invisible before it joins the screen, so that it does not flash up at full strength ahead
  // of the fade.
  DUViewSetTransparency(lw->progressBar, 255);
  if (EFI_ERROR(DUScreenAddView(lw->screen, lw->progressBar))) {
    // The screen did not take the view, so it is still owned here; the pointer is cleared so that
    // no later walk over the views meets a destroyed one.
    DUViewDestroy(lw->progressBar);
    lw->progressBar = nullptr;
    return;
  }
  _LW_FadeViews(lw, &lw->progressBar, 1, 0, kLWFadeMs);
}

}  // namespace

BOOLEAN _LW_CanariesValid(const LoginWindow *lw) {
  return lw && CompareMemory(lw->canaryHead, kLWCanary, kLWCanaryLength) == 0 &&
         CompareMemory(lw->canaryTail, kLWCanary, kLWCanaryLength) == 0;
}

// The first exit code wins. If a restart (4) ends the run and a guest boot (3) arrives before the
// loop has unwound, running is already false and the 4 stays. Calls made outside a run do nothing.
VOID _LW_EndRun(LoginWindow *lw, UINT32 exitCode) {
  if (!lw->running) return;
  lw->running = false;
  lw->exitCode = exitCode;
  RunLoopExit();
}

// The form of _LW_EndRun that fits the deferred queue: window and exit code travel as two plain
// words. Whether the run is still going is tested when the call is carried out, not when it is
// queued.
UINT64 _LW_EndRun_deferred(RunLoop *, UINT64 window, UINT64 exitCode) {
  _LW_EndRun(reinterpret_cast<LoginWindow *>(window), static_cast<UINT32>(exitCode));
  return 0;
}

// The window always takes the first word; the second is free for the function, such as the exit
// code for _LW_EndRun_deferred. The record must outlive the queued call.
VOID _LW_Post(DeferredFunction function, LoginWindow *lw, const CHAR8 *name, UINT64 second) {
  RunLoopExecuteDeferredFunc(function, reinterpret_cast<UINT64>(lw), second, name);
}

// Looks at the first byte of the stored value alone; whenAbsent counts only when the lookup gives
// null, so a stored 0 is false whatever the default.
BOOLEAN _LW_PreferenceFlag(const LoginWindow *lw, const CHAR8 *name, BOOLEAN whenAbsent) {
  const UINT8 *value = _SystemPreferencesGetInt32Value(lw->preferences, name);
  return value ? value[0] != 0 : whenAbsent;
}

EFI_STATUS LoginWindowCreate(LoginWindow *lw, DUScreen *screen, EFI_FILE_PROTOCOL *root, UINT32 userCount,
                             LWUserRef **users, LWUserRef *automaticallySelectedUser, LWUserRef *masterUser,
                             LWUserRef *recoveryUser, LWUserRef *guestUser, BOOLEAN loginFlagAlways,
                             BOOLEAN hibernateResume, BOOLEAN recoveryMessage,
                             LWVerifyPasswordFunction verifyPasswordFunction,
                             LWDidShowBootRecoveryOSMessageFunction didShowBootRecoveryOSMessage) {
  if (!lw) return UI_ERROR_LOG("lw is NULL");
  if (!screen) return UI_ERROR_LOG("screen is NULL");
  if (userCount && !users) return UI_ERROR_LOG("users is NULL");
  ZeroMemory(lw, sizeof(*lw));
  CopyMemory(lw->canaryHead, kLWCanary, kLWCanaryLength);
  CopyMemory(lw->canaryTail, kLWCanary, kLWCanaryLength);
  lw->screen = screen;
  lw->root = root;
  lw->scale = DUGetDoubleDensity() ? 2 : 1;

  // The last slot stays free for the guest.
  if (userCount > kLWMaxUsers - 1) {
    UI_ERROR_LOG("%d users, only %d are shown", userCount, kLWMaxUsers - 1);
    userCount = kLWMaxUsers - 1;
  }
  for (UINT32 i = 0; i < userCount; i++)
    if (users[i]) lw->users[lw->userCount++] = users[i];
  lw->masterUser = masterUser;
  lw->recoveryUser = recoveryUser;
  lw->guestUser = guestUser;
  lw->loginFlagAlways = loginFlagAlways;
  lw->hibernateResume = hibernateResume;
  lw->recoveryMessage = recoveryMessage;
  lw->verifyPasswordFunction = verifyPasswordFunction;
  lw->DidShowBootRecoveryOSMessage = didShowBootRecoveryOSMessage;
  lw->logoDelayElapsed = true;

  if (LWCreateLocalizedArchive(root, u"loginui.efires", &lw->loginuiArchive) != 0 || !lw->loginuiArchive) {
    // A record that was not made keeps no canaries: neither a run nor a destroy may take it for a window.
    ZeroMemory(lw, sizeof(*lw));
    return UI_ERROR_LOG("Impossible to load loginui.efires Archive ===> ABORT: we don't even have minimal UI support");
  }
  // The window's pictures are where DUCursorCreate finds a pointer by name.
  ArchiveSetCursorImages(lw->loginuiArchive);
  if (SystemPreferencesCreate(&lw->preferences, root) != 0) lw->preferences = nullptr;
  if (guestUser && PreferencesShowGuest(lw->preferences) && !IsAmongUsers(lw, guestUser))
    lw->users[lw->userCount++] = guestUser;

  if (automaticallySelectedUser && !IsAmongUsers(lw, automaticallySelectedUser))
    UI_ERROR_LOG("'automaticallySelectedUser' is not part of the panel's 'users'");
  else
    lw->automaticallySelectedUser = automaticallySelectedUser;
  return 0;
}

EFI_STATUS LoginWindowPrepare(LoginWindow *lw) {
  if (!_LW_CanariesValid(lw)) return UI_ERROR_LOG("Login window has no valid canaries");
  if (!lw->keyboardCenter && KeyboardCenterCreate(&lw->keyboardCenter, lw) != 0) lw->keyboardCenter = nullptr;
  if (_LW_CreateViews(lw) != 0) return UI_ERROR_LOG("The login window's views cannot be made");
  const CHAR8 *missing = !lw->passwordField          ? "the password field"
                         : !lw->passwordFocusFrame   ? "the password field's focus frame"
                         : !lw->passwordNoFocusFrame ? "the password field's frame"
                         : !lw->usersView            ? "the users view"
                         : !lw->keyboardCenter       ? "the keyboard center"
                                                     : nullptr;
  if (missing) return UI_ERROR_LOG("The login pane cannot work without %s", missing);
  return 0;
}

EFI_STATUS LoginWindowStartOrvelLogoTimer(LoginWindow *lw) {
  if (!lw) return UI_ERROR_LOG("lw is NULL");
  // Cleared before the new timer is armed, so that its expiry cannot be overwritten. A second call
  // replaces the timer and starts the delay again.
  lw->logoDelayElapsed = false;
  TimerDestroy(lw->logoTimer);
  lw->logoTimer = TimerCreate(LogoDelayElapsed, lw, kLWLogoDelay, false);
  if (!lw->logoTimer) {
    UI_ERROR_LOG("Orvel Logo delay timer create failed");
    // With no timer nothing else would raise the flag, and FadeOutBootLogo would wait forever. The
    // call still answers 0.
    lw->logoDelayElapsed = true;
  }
  return 0;
}

EFI_STATUS LoginWindowRunRunLoop(LoginWindow *lw, LoginUIExitInfo *exitInfo, DUView *bootLogoView,
                                 VOID *keyboardCenterContext) {
  (void)keyboardCenterContext;
  if (!_LW_CanariesValid(lw)) return UI_ERROR_LOG("Login window has no valid canaries. RunLoop will not run");
  if (!exitInfo) return UI_ERROR_LOG("exitInfo is NULL");
  ZeroMemory(exitInfo, sizeof(*exitInfo));
  if (!lw->keyboardCenter && KeyboardCenterCreate(&lw->keyboardCenter, lw) != 0) lw->keyboardCenter = nullptr;

  _LW_InstallBackdrop(lw);
  EFI_STATUS status = _LW_CreateViews(lw);
  if (status != 0) return status;
  if (bootLogoView) FadeOutBootLogo(lw, bootLogoView);
  // The curve the system left for this display applies to the window, faded in or set at once.
  if (!bootLogoView || !lw->backgroundView) ApplyBootGamma();

  _LW_PositionUIElements(lw, 0, 0);
  DUView *views[48];
  UINT32 count = _LW_AllViews(lw, views, 48);
  views[count] = LW_VIEW_LIST_END;
  status = LWSetViewsToVisible(views, false, "loginwindow");
  if (EFI_ERROR(status)) return UIErrorLog(__func__, __LINE__, "_LW_SetViewsToVisible() failed err:%d", status), status;
  status = AddViewsToScreen(lw);
  if (EFI_ERROR(status)) return UIErrorLog(__func__, __LINE__, "_LW_AddViewsToScreen() failed err:%d", status), status;

  // The battery stays in its corner in every pane.
  if (lw->batteryView) DUViewSetVisible(lw->batteryView, true);
  _LW_ShowFlagPicker(lw);
  _LW_StartAnimationPacing();
  lw->running = true;
  lw->exitCode = kLWExitNone;
  // A user named for automatic selection but not among those shown is a failed lookup too.
  BOOLEAN found = false;
  for (UINT32 i = 0; lw->automaticallySelectedUser && !found && i < lw->userCount; i++)
    if (lw->users[i] == lw->automaticallySelectedUser) {
      lw->usersSelection = i;
      found = true;
    }
  if (!found && (lw->automaticallySelectedUser || lw->userCount > 1)) UI_ERROR_LOG("Cannot find user to automatically select");
  _LW_UsersPaneSelect(lw, lw->usersSelection);
  if (lw->userCount == 1) {
    lw->selectedUser = lw->users[0];
    _LW_LoginPane_SetupUI(lw);
  } else {
    _LW_UsersPane_SetupUI(lw, false);
  }
  _LW_StartChecks(lw);
  if (lw->keyboardCenter) KeyboardCenterStart(lw->keyboardCenter);

  _LW_Draw(lw);
  RunLoopRun();

  // After the run nothing may post into a loop that nobody runs: every handler and timer of the window goes,
  // then what they posted meanwhile.
  if (lw->keyboardCenter) KeyboardCenterStop(lw->keyboardCenter);
  _LW_StopChecks(lw);
  _LW_TypeSelectDestroy(lw);
  _LW_DestroyBatteryMonitor(lw);
  _LW_SoundsDestroy(lw);
  // A focused field's cursor blinks on a timer of its own.
  DUView *fields[] = {lw->passwordField, lw->nameField, lw->recoveryField};
  for (DUView *field : fields)
    if (field && UIPasswordTextFieldHasFocus(field)) UIPasswordTextFieldSetFocus(field, false);
  DUCursorStopFollowing(lw->screen->cursorView);
  DUScreenLeaveEventService(lw->screen);
  RunLoopDropPending();
  // Whatever was typed is abandoned or already checked: no copy outlives the run.
  _LW_WipeFields(lw);
  FillExitInfo(lw, exitInfo);
  _LW_UsersViewRegisterForEvents(lw, false);
  if (lw->exitCode == kLWExitPasswordAccepted && !lw->recoveryMessage) ShowProgressBar(lw);
  return 0;
}

EFI_STATUS LoginWindowDestroy(LoginWindow *lw) {
  if (!_LW_CanariesValid(lw)) return UI_ERROR_LOG("Login window has no valid canaries. Destroy operation canceled.");
  EFI_STATUS last = 0;
  _LW_StopChecks(lw);
  _LW_DestroyBatteryMonitor(lw);
  _LW_DestroyFlagPicker(lw);
  _LW_TypeSelectDestroy(lw);
  TimerDestroy(lw->logoTimer);
  lw->logoTimer = nullptr;
  _LW_WipeFields(lw);
  _LW_RemoveHintPopover(lw);
  _LW_RemoveGuestPopover(lw);
  DUView *views[48];
  UINT32 count = _LW_AllViews(lw, views, 48);
  for (UINT32 i = 0; i < count; i++) {
    if (!views[i]) continue;
    if (views[i]->screen) {
      if (EFI_ERROR(DUScreenRemoveView(views[i]->screen, views[i])))
        last = UI_ERROR_LOG("DUScreenRemoveView failed for view_i:%d", i);
    } else if (EFI_ERROR(DUViewDestroy(views[i]))) {
      last = UI_ERROR_LOG("DUViewDestroy failed for view_i:%d", i);
    }
  }
  // Every view pointer is gone now; the record keeps none of them.
  DUView **slots[] = {&lw->restartButton, &lw->shutdownButton, &lw->goButton, &lw->goBackButton,
                      &lw->passwordHintButton, &lw->nameField, &lw->nameFocusFrame, &lw->nameNoFocusFrame,
                      &lw->passwordField, &lw->passwordFocusFrame, &lw->passwordNoFocusFrame,
                      &lw->masterFocusFrame, &lw->masterNoFocusFrame, &lw->recoveryField, &lw->recoveryFocusFrame,
                      &lw->recoveryNoFocusFrame, &lw->messageRibbon, &lw->usersView, &lw->layoutGuide,
                      &lw->progressBar, &lw->batteryView, &lw->flagPickerButton};
  for (DUView **slot : slots) *slot = nullptr;
  lw->viewsBuilt = false;
  for (UINT32 i = 0; i < 6; i++) {
    FreePoolIfAny(lw->fieldImages[i]);
    lw->fieldImages[i] = nullptr;
  }
  KeyboardCenterDestroy(lw->keyboardCenter);
  lw->keyboardCenter = nullptr;
  ArchiveRelease(lw->fontArchive);
  lw->fontArchive = nullptr;
  SystemPreferencesDestroy(lw->preferences);
  lw->preferences = nullptr;
  ArchiveRelease(lw->batteryArchive);
  lw->batteryArchive = nullptr;
  _LW_SoundsDestroy(lw);
  if (!lw->loginuiArchive) {
    last = UI_ERROR_LOG("ArchiveDestroy(lw->loginuiArchive) failed");
  } else {
    ArchiveSetCursorImages(nullptr);
    ArchiveRelease(lw->loginuiArchive);
    lw->loginuiArchive = nullptr;
  }
  return last;
}
