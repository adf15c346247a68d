// Building the window's views from the login archive: the footer and field buttons, the three password fields
// and their frames, the users view; and the small image, fade and drawing helpers the other steps share.
#include "lib/memory_utils.h"
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "loginwindow/login_window_internal.h"
#include "ui/drawing/screen.h"
#include "ui/drawing/view_fade.h"
#include "ui/resources/archive_images.h"
#include "ui/widgets/password_field.h"
#include "ui/widgets/push_button.h"

namespace {

// Fields are drawn over their frames and buttons over both, because the go and back buttons
// overlap the frame edges and the hint button lies within the frame.
constexpr INT32 kLWZFrames = kDUZOrderDefault;
constexpr INT32 kLWZFields = kDUZOrderDefault + 10;
constexpr INT32 kLWZButtons = kDUZOrderDefault + 20;

// The order is fixed by Field, which takes entries 0 to 2 as the dot, selection and caps-lock
// pictures and is given 3, 4 or 5 as the placeholder.
constexpr const CHAR8 *kFieldImageNames[6] = {
    "loginui_passdot.png", "loginui_text_selection_color.png", "loginui_password_capslock.png",
    "loginui_name_field_placeholder.png", "loginui_password_field_placeholder.png",
    "loginui_recovery_field_placeholder.png"};

// The click handlers here only queue their work through _LW_Post, so the run loop does it after
// the button has finished with the event. The exit code travels as the second argument of the
// deferred call.
VOID RestartClicked(DUView *, InputEvent *, VOID *lw) {
  _LW_Post(_LW_EndRun_deferred, static_cast<LoginWindow *>(lw), "_LW_Restart", kLWExitRestart);
}
VOID ShutdownClicked(DUView *, InputEvent *, VOID *lw) {
  _LW_Post(_LW_EndRun_deferred, static_cast<LoginWindow *>(lw), "_LW_Shutdown", kLWExitShutdown);
}
VOID HintClicked(DUView *, InputEvent *, VOID *lw) {
  _LW_Post(_LW_LoginPane_ForgotPassword, static_cast<LoginWindow *>(lw), "_LW_LoginPane_ForgotPassword");
}
VOID GoClicked(DUView *, InputEvent *, VOID *lw) {
  _LW_Post(_LW_LoginPane_LoginButtonCallback_deferred, static_cast<LoginWindow *>(lw),
               "_LW_LoginPane_LoginButtonCallback_deferred");
}
VOID GoBackClicked(DUView *, InputEvent *, VOID *lw) {
  _LW_Post(_LW_LoginPane_BackButtonCallback_deferred, static_cast<LoginWindow *>(lw),
               "_LW_LoginPane_BackButtonCallback_deferred");
}

// One picture serves as both the selected and the pressed state. The window is the callback's
// context, which the click handlers cast back to LoginWindow. A missing picture gives null, and
// that button's slot stays empty.
DUView *MakeButton(LoginWindow *lw, const CHAR8 *up, const CHAR8 *down, ButtonAction action) {
  DUView *button = ArchiveButtonCreate(lw->loginuiArchive, up, down, down, action, lw);
  if (button) DUViewSetZOrder(button, kLWZButtons);
  return button;
}

DUView *Frame(LoginWindow *lw, const CHAR8 *name) {
  DUView *frame = _LW_ImageView(lw, name);
  if (frame) DUViewSetZOrder(frame, kLWZFrames);
  return frame;
}

// Takes its pictures from lw->fieldImages and its glyphs from lw->fontArchive, so both must be
// loaded first. The field is created at 0,0 and gets its place from the layout. The result is null
// when it cannot be created.
DUView *Field(LoginWindow *lw, INT32 width, UINT32 placeholder) {
  UIPasswordTextFieldImages images = {};
  images.dot = lw->fieldImages[0];
  images.dotSize = lw->fieldImageSizes[0];
  images.selection = lw->fieldImages[1];
  images.selectionSize = lw->fieldImageSizes[1];
  images.capsLock = lw->fieldImages[2];
  images.capsLockSize = lw->fieldImageSizes[2];
  images.placeholder = lw->fieldImages[placeholder];
  images.placeholderSize = lw->fieldImageSizes[placeholder];
  images.glyphs = lw->fontArchive;
  DUView *field = nullptr;
  DURect frame = DURectMake(0, 0, width, static_cast<INT32>(17 * lw->scale));
  if (UIPasswordTextFieldCreate(&field, frame, &images, _LW_KeyboardLayout(lw), lw->backgroundView != nullptr) != 0)
    return nullptr;
  DUViewSetZOrder(field, kLWZFields);
  return field;
}

}  // namespace

DUPixel *_LW_CopyImage(const LoginWindow *lw, const CHAR8 *name, DUSize *size) {
  DUPixel *pixels = nullptr;
  UINTN bytes = 0;
  if (ArchiveCopyPNGImage(lw->loginuiArchive, name, &pixels, size, &bytes, true) != 0) return nullptr;
  return pixels;
}

DUView *_LW_ImageView(const LoginWindow *lw, const CHAR8 *name) {
  return ArchiveViewCreateWithOptions(lw->loginuiArchive, name);
}

// The view must own its current pixels, and the new ones must be a different buffer, since the old
// buffer is freed first. The changed key keeps copies scaled from the old picture from being drawn
// for the new one. The origin stays, so a view that was centred needs a new layout if the size
// differs.
VOID _LW_SetViewImage(DUView *view, DUPixel *pixels, DUSize size) {
  FreePoolIfAny(view->pixels);
  view->pixels = pixels;
  view->imageSize = size;
  view->imageKey++;
  DUViewSetFrame(view, DURectMake(view->frame.x, view->frame.y, size.width, size.height));
}

// The view is gone afterwards but the caller's pointer is not cleared, so a window slot that held
// it must be set to null by the caller.
VOID _LW_RemoveView(LoginWindow *lw, DUView *view) {
  if (!view) return;
  DUScreen *screen = view->screen;
  if (!screen) {
    DUViewDestroy(view);
    return;
  }
  DUViewSetVisible(view, false);
  DUScreenDraw(screen);
  DUScreenRemoveView(screen, view);
  (void)lw;
}

// Turns a layout that was never loaded into null, so callers need not look at the data pointer
// themselves.
const EFIKeyboardLayout *_LW_KeyboardLayout(const LoginWindow *lw) {
  return lw->keyboardLayout.data ? &lw->keyboardLayout : nullptr;
}

BOOLEAN _LW_IsOnScreen(const DUView *view) { return view && view->screen; }

VOID _LW_Draw(LoginWindow *lw) {
  if (lw->screen) DUScreenDraw(lw->screen);
}

VOID _LW_FadeViews(LoginWindow *lw, DUView *const *views, UINT32 count, UINT8 to, UINT32 milliseconds) {
  // The screen's fades do the frames (34 ms each, along the sine curve). The loop is busy with this call, so
  // the timer's posted frames wait: the window steps them itself, frame by frame, until they end.
  BOOLEAN fading = false;
  for (UINT32 i = 0; i < count; i++) {
    if (!views[i]) continue;
    if (DUViewAnimateTransparency(views[i], to, kDUFadeCurveEaseInOut, milliseconds) == EFI_SUCCESS)
      fading = fading || DUViewIsFading(views[i]);
    else
      DUViewSetTransparency(views[i], to);
  }
  for (UINT32 waited = 0; fading && waited < milliseconds + 10 * kDUFadeFrameMs; waited += kDUFadeFrameMs) {
    RunLoopSleep(kDUFadeFrameMs);
    _DUScreenFadeTick(lw->screen);
    fading = false;
    for (UINT32 i = 0; i < count; i++) fading = fading || (views[i] && DUViewIsFading(views[i]));
  }
  for (UINT32 i = 0; i < count; i++)
    if (views[i] && DUViewIsFading(views[i])) {
      DUViewStopFade(views[i]);
      DUViewSetTransparency(views[i], to);
    }
  _LW_Draw(lw);
}

// The hint popover and the type-select field are not in the list, as they come and go during the
// run and have their own removal functions. A new permanent view must be added here to be reached
// by code that works on the whole window.
UINT32 _LW_AllViews(LoginWindow *lw, DUView **views, UINT32 capacity) {
  DUView *all[] = {lw->usersView,          lw->restartButton,        lw->shutdownButton,     lw->nameNoFocusFrame,
                   lw->nameFocusFrame,     lw->passwordNoFocusFrame, lw->passwordFocusFrame, lw->masterNoFocusFrame,
                   lw->masterFocusFrame,   lw->recoveryNoFocusFrame, lw->recoveryFocusFrame, lw->nameField,
                   lw->passwordField,      lw->recoveryField,        lw->goButton,           lw->goBackButton,
                   lw->passwordHintButton, lw->messageRibbon,        lw->layoutGuide,        lw->progressBar,
                   lw->batteryView,          lw->flagPickerButton};
  UINT32 n = 0;
  for (DUView *v : all)
    if (n + 1 < capacity) views[n++] = v;
  return n;
}

// The screen fills only its first draw with its colour; after that every fade, shake and removal needs a
// backdrop drawn under the damage, or the old pixels would stay. Without a picture the backdrop is the colour.
VOID _LW_InstallBackdrop(LoginWindow *lw) {
  DUScreen *screen = lw->screen;
  // The window's own picture takes the place of whatever backdrop the screen has; without a
  // picture an existing backdrop is kept, so a second call does not build another.
  if (lw->backgroundView) {
    if (screen->backgroundView != lw->backgroundView) DUScreenSetBackgroundView(screen, lw->backgroundView);
    return;
  }
  if (screen->backgroundView) return;
  // Widened before multiplying, so the pixel count is not computed in 32 bits.
  UINTN count = static_cast<UINTN>(screen->size.width) * static_cast<UINTN>(screen->size.height);
  DUPixel *pixels = static_cast<DUPixel *>(AllocatePoolUntracked(count * sizeof(DUPixel)));
  DUView *backdrop = nullptr;
  // Either failure ends here, and the pixels may already exist when the view could not be created,
  // so they are freed.
  if (!pixels || DUViewCreate(&backdrop, DURectMake(0, 0, screen->size.width, screen->size.height)) != EFI_SUCCESS) {
    FreePoolIfAny(pixels);
    UI_ERROR_LOG("no memory for the backdrop");
    return;
  }
  for (UINTN i = 0; i < count; i++) pixels[i] = screen->backgroundColor;
  _LW_SetViewImage(backdrop, pixels, screen->size);
  // A backdrop that the screen refuses belongs to nobody else and is destroyed here.
  if (EFI_ERROR(DUScreenSetBackgroundView(screen, backdrop))) DUViewDestroy(backdrop);
}

EFI_STATUS _LW_CreateViews(LoginWindow *lw) {
  const CHAR16 *font = lw->backgroundView ? u"Lucida13White.efires" : u"Lucida13.efires";
  if (!lw->fontArchive && LWCreateLocalizedArchive(lw->root, font, &lw->fontArchive) != 0) {
    lw->fontArchive = nullptr;
    UI_ERROR_LOG(lw->backgroundView ? "Impossible to load Lucida13White.efires" : "Impossible to load Lucida13.efires");
  }
  if (lw->viewsBuilt) return 0;  // built ahead of the run, or by an earlier one
  lw->viewsBuilt = true;

  lw->shutdownButton = MakeButton(lw, "loginui_shutdown_up.png", "loginui_shutdown_down.png", ShutdownClicked);
  lw->restartButton = MakeButton(lw, "loginui_restart_up.png", "loginui_restart_down.png", RestartClicked);
  lw->passwordHintButton =
      MakeButton(lw, "loginui_password_hint_up.png", "loginui_password_hint_down.png", HintClicked);
  lw->goButton = MakeButton(lw, "loginui_goButton.png", "loginui_goButtonPressed.png", GoClicked);
  lw->goBackButton = MakeButton(lw, "loginui_goBackButton.png", "loginui_goBackButtonPressed.png", GoBackClicked);

  VOID *layout = nullptr;
  UINT64 layoutSize = 0;
  if (ArchiveGetData(lw->loginuiArchive, "loginui_keyboard_layout.uchr", false, &layout, &layoutSize, true) != 0)
    UI_ERROR_LOG("ArchiveGetData(loginui_keyboard_layout.uchr) failed!");
  else {
    if (layoutSize > 0xFFFFFFFFull) layoutSize = 0xFFFFFFFFull;
    lw->keyboardLayout = {static_cast<const UINT8 *>(layout), static_cast<UINT32>(layoutSize)};
  }
  for (UINT32 i = 0; i < 6; i++) lw->fieldImages[i] = _LW_CopyImage(lw, kFieldImageNames[i], &lw->fieldImageSizes[i]);

  INT32 s = static_cast<INT32>(lw->scale);
  lw->nameField = Field(lw, 145 * s, 3);
  lw->passwordField = Field(lw, s == 2 ? 290 : 124 * s, 4);
  lw->recoveryField = Field(lw, s == 2 ? 630 : 290, 5);
  if (lw->recoveryField) {
    UIPasswordTextFieldSetRecoveryKeyMode(lw->recoveryField, true);
    UIPasswordTextFieldSetShowsCharacters(lw->recoveryField, true);
    UIPasswordTextFieldSetForceCapsLock(lw->recoveryField, true);
  }
  BOOLEAN plain = lw->backgroundView != nullptr;
  lw->nameNoFocusFrame = Frame(lw, "loginui_name_field.png");
  lw->nameFocusFrame = Frame(lw, plain ? "loginui_name_field.png" : "loginui_name_field_focus.png");
  lw->passwordNoFocusFrame = Frame(lw, "loginui_password_field.png");
  lw->passwordFocusFrame = Frame(lw, plain ? "loginui_password_field.png" : "loginui_password_field_focus.png");
  lw->masterNoFocusFrame = Frame(lw, "loginui_masterpassword_field.png");
  lw->masterFocusFrame =
      Frame(lw, plain ? "loginui_masterpassword_field.png" : "loginui_masterpassword_field_focus.png");
  lw->recoveryNoFocusFrame = Frame(lw, "loginui_recovery_field.png");
  lw->recoveryFocusFrame = Frame(lw, plain ? "loginui_recovery_field.png" : "loginui_recovery_field_focus.png");

  // The users pane: a carousel for several users, a single tile for one.
  _LW_CreateUsersView(lw);
  // The input-source picker (step 4): only its absence is logged.
  _LW_CreateFlagPicker(lw);

  _LW_InstallTextChangedFeedback(lw);
  _LW_CreateMessageRibbon(lw);
  _LW_CreateBatteryMonitor(lw);
  // At double density the pointer takes the window's own sharper picture.
  DUView *cursor = lw->screen->cursorView;
  if (lw->scale == 2 && cursor) {
    DUSize size;
    if (DUPixel *pixels = _LW_CopyImage(lw, "loginui_cursor.png", &size)) _LW_SetViewImage(cursor, pixels, size);
  }
  return 0;
}
