// The login window's internal steps, shared by its files: building, layout, panes, validation, popovers, the
// lid and idle checks and type-select.
#pragma once

#include "loginwindow/login_window.h"
#include "ui/events/keyboard_center.h"
#include "ui/events/run_loop.h"
#include "ui/resources/resource_archive.h"

// Timer periods in 100-nanosecond units.
constexpr UINT64 kLWLidCheckPeriod = 200000000;         // 20 s
constexpr UINT64 kLWRecoveryMessageDelay = 600000000;   // 60 s
constexpr UINT64 kLWTypeSelectDelay = 5000000;          // 500 ms
constexpr UINT64 kLWLogoDelay = 15000000;               // 1.5 s
constexpr UINT64 kLWFocusRefreshDelay = 180;            // 18 microseconds
constexpr UINT32 kLWIdleChecksToExit = 16;
constexpr UINT32 kLWFailuresBeforeDelay = 5;
constexpr UINT32 kLWDelayPerFailureMs = 500;
constexpr UINT32 kLWFailuresBeforeHint = 2;
constexpr UINT32 kLWFadeMs = 200;
constexpr UINT32 kLWNameUnits = 256;

// True when both canary copies hold the text.
BOOLEAN _LW_CanariesValid(const LoginWindow *lw);
// Chooses the exit code and ends the run loop (safe from notifications).
VOID _LW_EndRun(LoginWindow *lw, UINT32 exitCode);
// The same as a deferred call: the second argument is the exit code.
UINT64 _LW_EndRun_deferred(RunLoop *loop, UINT64 window, UINT64 exitCode);
// Posts a call that takes the window as its first argument.
VOID _LW_Post(DeferredFunction function, LoginWindow *lw, const CHAR8 *name, UINT64 second = 0);
// The window's pictures from the login archive (pixels the caller frees), null when missing.
DUPixel *_LW_CopyImage(const LoginWindow *lw, const CHAR8 *name, DUSize *size);
// A view showing a login-archive image at 0,0, or null (logged).
DUView *_LW_ImageView(const LoginWindow *lw, const CHAR8 *name);
// Frees the pixels of an image view and shows the new ones (any size).
VOID _LW_SetViewImage(DUView *view, DUPixel *pixels, DUSize size);
VOID _LW_Draw(LoginWindow *lw);
// Takes a view away for good: hidden and drawn first, since the screen forgets the damage of a view it no
// longer holds; then removed (which destroys it), or destroyed when it is on no screen. Null is ignored.
VOID _LW_RemoveView(LoginWindow *lw, DUView *view);
// The default layout, or null when the login archive has none.
const EFIKeyboardLayout *_LW_KeyboardLayout(const LoginWindow *lw);
BOOLEAN _LW_IsOnScreen(const DUView *view);

// Gives the screen the window's background picture, or a backdrop of its colour, drawn under every change.
VOID _LW_InstallBackdrop(LoginWindow *lw);
// Builds every view of the window (steps 1 to 7 of the run); 0 or the first fatal status.
EFI_STATUS _LW_CreateViews(LoginWindow *lw);
// Every view the window owns, null slots included, in the order they are added to the screen.
UINT32 _LW_AllViews(LoginWindow *lw, DUView **views, UINT32 capacity);
// Fades the views from their transparency to `to` over the time, drawing each 10 ms step.
VOID _LW_FadeViews(LoginWindow *lw, DUView *const *views, UINT32 count, UINT8 to, UINT32 milliseconds);

// Places every view; (dx, dy) is added to the field positions (the shake).
EFI_STATUS _LW_PositionUIElements(LoginWindow *lw, INT32 dx, INT32 dy);

// Panes.
VOID _LW_SetKeyActionsForPane(LoginWindow *lw);
VOID _LW_UsersPane_SetupUI(LoginWindow *lw, BOOLEAN fadeIn);
VOID _LW_LoginPane_SetupUI(LoginWindow *lw);
VOID _LW_NarrixPane_SetupUI(LoginWindow *lw, LWUserRef *user);
VOID _LW_HideLoginViews(LoginWindow *lw);
VOID _LW_WipeFields(LoginWindow *lw);
// The users pane's selection moves to the index (clamped); the users view shows that user.
VOID _LW_UsersPaneSelect(LoginWindow *lw, UINT32 index);
// The carousel highlights no tile (a type-select miss).
VOID _LW_UsersPaneSelectNone(LoginWindow *lw);
LWUserRef *_LW_UsersPaneSelection(const LoginWindow *lw);
// The users view: a carousel for several users, a single tile for one.
EFI_STATUS _LW_CreateUsersView(LoginWindow *lw);
// The carousel moves the selected user to the centre (login pane) or back into the list (users pane).
VOID _LW_UsersViewShowSelected(LoginWindow *lw);
VOID _LW_UsersViewShowList(LoginWindow *lw);
VOID _LW_UsersViewRegisterForEvents(LoginWindow *lw, BOOLEAN on);
// The carousel's pacing while the window runs; shift held makes its animations slower and finer.
VOID _LW_StartAnimationPacing();
UINTN _LW_ModifiersChanged(KeyboardCenter *center, KeyEvent *event);
// The input-source picker: made from "flag_picker.efires" with its state restored, shown when the preferences
// allow it, flashed by command-space, released with the window.
EFI_STATUS _LW_CreateFlagPicker(LoginWindow *lw);
VOID _LW_ShowFlagPicker(LoginWindow *lw);
VOID _LW_DestroyFlagPicker(LoginWindow *lw);
UINTN _LW_FlashFlagPicker(KeyboardCenter *center, KeyEvent *event);
UINT64 _LW_UsersPane_UsersCarouselViewClickCallback_deferred(RunLoop *loop, UINT64 window, UINT64 unused);
UINT64 _LW_LoginPane_GoTo_MasterPasswordPane(RunLoop *loop, UINT64 window, UINT64 unused);
UINT64 _LW_LoginPane_GoTo_RecoveryPasswordPane(RunLoop *loop, UINT64 window, UINT64 unused);
UINT64 _LW_LoginPane_BackButtonCallback_deferred(RunLoop *loop, UINT64 window, UINT64 unused);
UINT64 _LW_LoginPane_LoginButtonCallback_deferred(RunLoop *loop, UINT64 window, UINT64 unused);
// The field and frames of the pane's password entry.
DUView *_LW_ActivePasswordField(const LoginWindow *lw);
DUView *_LW_ActivePasswordFrame(const LoginWindow *lw);
VOID _LW_ActivePasswordFrames(const LoginWindow *lw, DUView **focus, DUView **noFocus);

// Checks the three keyboard-type texts of the field; true when accepted (the run is then ending).
BOOLEAN _LW_LoginPane_ValidatePassword(LoginWindow *lw, DUView *field, DUView *focusFrame, DUView *noFocusFrame);

// Popovers.
BOOLEAN _LW_HintAvailable(const LoginWindow *lw);
UINT64 _LW_LoginPane_ForgotPassword(RunLoop *loop, UINT64 window, UINT64 unused);
VOID _LW_RemoveHintPopover(LoginWindow *lw);
VOID _LW_ShowGuestPopover(LoginWindow *lw);
VOID _LW_RemoveGuestPopover(LoginWindow *lw);

// Lid, idle and recovery-message timers.
EFI_STATUS _LW_StartChecks(LoginWindow *lw);
VOID _LW_StopChecks(LoginWindow *lw);
// One lid check (the timer's work).
VOID _LW_LidCheck(LoginWindow *lw);
VOID _LW_ShowRecoveryMessage(LoginWindow *lw);
// The SMC lid key: true when it reads closed (a failed read counts as open).
BOOLEAN _LW_LidClosed();
BOOLEAN _LW_IsBatteryPowered();

// Names: true when one of the user's names equals (or, with prefix, starts with) the text, ASCII letters
// compared without case.
BOOLEAN _LW_UserNameMatches(const LWUserRef *user, const CHAR16 *text, BOOLEAN prefix);
// The first user whose name matches among the users, then the master, recovery and (when asked) guest users.
LWUserRef *_LW_FindUser(const LoginWindow *lw, const CHAR16 *text, BOOLEAN prefix, BOOLEAN withGuest);
UINTN _LW_TypeSelect(KeyboardCenter *center, KeyEvent *event);
VOID _LW_TypeSelectDestroy(LoginWindow *lw);

// Typing feedback: the go and password-hint buttons follow the active field's text; true when one of them
// changed visibility.
BOOLEAN _LW_UpdateFieldButtons(LoginWindow *lw);
VOID _LW_InstallTextChangedFeedback(LoginWindow *lw);

// The battery view follows the monitor; the window lays itself out again when the picture changes.
VOID _LW_CreateBatteryMonitor(LoginWindow *lw);
VOID _LW_DestroyBatteryMonitor(LoginWindow *lw);
// The preferences' message ribbon as a hidden view, or nothing.
VOID _LW_CreateMessageRibbon(LoginWindow *lw);
// The message ribbon shows the picture (taken; freed on failure), made on first use and not yet on the screen.
BOOLEAN _LW_SetRibbonMessage(LoginWindow *lw, DUPixel *pixels, DUSize size);

// A preference entry's first byte, or the default when the entry is absent.
BOOLEAN _LW_PreferenceFlag(const LoginWindow *lw, const CHAR8 *name, BOOLEAN whenAbsent);
