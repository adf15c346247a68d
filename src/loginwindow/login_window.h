// The login window: the whole pre-boot login screen. The front end hands it the users and two callbacks,
// runs it once and reads back a LoginUIExitInfo; passwords are checked during the run through the verify
// callback. Every operation answers 0 for success, 1 (or an error status) for failure.
#pragma once

#include "efi/simple_file_system.h"
#include "efi/types.h"
#include "loginwindow/login_sounds.h"
#include "ui/drawing/screen.h"
#include "ui/drawing/view.h"
#include "ui/resources/keyboard_layout.h"
#include "unlock/korvane_config.h"

struct Archive;
struct BatteryMonitor;
struct SystemPreferences;
struct KeyboardCenter;
struct LoginUI;
struct LoginWindow;
struct LWUserRef;
struct UIFlagPicker;

// Exit codes left in LoginUIExitInfo.exitCode.
constexpr UINT32 kLWExitNone = 0;
constexpr UINT32 kLWExitPasswordAccepted = 1;
constexpr UINT32 kLWExitLidOrIdle = 2;  // lid closed on battery power, or nobody touched the machine
constexpr UINT32 kLWExitGuest = 3;
constexpr UINT32 kLWExitRestart = 4;
constexpr UINT32 kLWExitShutdown = 5;
constexpr UINT32 kLWExitCloudReset = 6;

// Pane states.
constexpr UINT32 kLWPaneUsers = 0;
constexpr UINT32 kLWPaneLogin = 1;
constexpr UINT32 kLWPaneNarrix = 2;
constexpr UINT32 kLWPaneMaster = 3;
constexpr UINT32 kLWPaneRecovery = 4;

// The pictures of one user, made by the front end; the window reads them and never frees them. Any image may
// be absent (null pixels).
struct LWUserGraphics {
  DUPixel *avatar[4];  // normal, pressed, selected, selected-pressed
  DUSize avatarSize;
  DUPixel *backUp;
  DUPixel *backDown;
  DUSize backSize;
  DUPixel *hint;  // the pre-rendered password hint
  DUSize hintSize;
  DUPixel *serviceRecords;
  DUSize serviceRecordsSize;
  DUPixel *contact;  // whom to call for a recovery key; the generic picture when absent
  DUSize contactSize;
  LWUserRef *overrideUser;  // set by the window: the user whose password the master or recovery user resets
};

// One user as the window sees it. The front end owns the record; names are UTF-8 bytes with their lengths.
struct LWUserRef {
  UINT32 NumberOfNames;
  const CryptoUserName *Names;
  BOOLEAN AllowsCloudReset;
  LWUserGraphics *PrivateContext;  // may be null: no pictures, no hint, no override
  CryptoUser *User;                // the configuration's user, or null (the guest)
  UINT32 TileKind;                 // the front end's tile kind; not read by the window
};

// True when the password (UTF-16, NUL-terminated) opens the user's key.
typedef BOOLEAN (*LWVerifyPasswordFunction)(LoginWindow *lw, LWUserRef *user, const CHAR16 *password);
// Called once when the recovery ribbon appears; both words are passed through (the window passes 0, 0).
typedef EFI_STATUS (*LWDidShowBootRecoveryOSMessageFunction)(LoginWindow *lw, UINTN word1, UINTN word2);

// What the run leaves. Cleared at the start of the run; overrideUser only for exit code 1.
struct LoginUIExitInfo {
  UINT32 exitCode;
  LWUserRef *selectedUser;
  LWUserRef *overrideUser;
};

constexpr UINTN kLWCanaryLength = 20;
constexpr UINT32 kLWMaxUsers = 64;

struct LoginWindow {
  CHAR8 canaryHead[kLWCanaryLength];

  LoginUI *loginUI;  // the front end's back reference; set by the front end
  DUScreen *screen;
  EFI_FILE_PROTOCOL *root;  // source of every archive
  UINT32 scale;             // 2 on a double-density screen, else 1
  DUView *backgroundView;   // set by the front end after create, or null

  // Users: users[userCount - 1] is the guest when the guest is shown.
  LWUserRef *users[kLWMaxUsers];
  UINT32 userCount;
  LWUserRef *automaticallySelectedUser;
  LWUserRef *masterUser;
  LWUserRef *recoveryUser;
  LWUserRef *guestUser;

  BOOLEAN loginFlagAlways;
  BOOLEAN hibernateResume;
  BOOLEAN recoveryMessage;  // warning guest popover, no progress bar, recovery ribbon after 60 s

  LWVerifyPasswordFunction verifyPasswordFunction;
  LWDidShowBootRecoveryOSMessageFunction DidShowBootRecoveryOSMessage;

  Archive *loginuiArchive;
  Archive *fontArchive;
  SystemPreferences *preferences;  // "preferences.efires"; lookups give their defaults without it
  DUPixel *fieldImages[6];  // dot, selection, caps lock and the three placeholders, lent to the fields
  DUSize fieldImageSizes[6];
  EFIKeyboardLayout keyboardLayout;  // "loginui_keyboard_layout.uchr" inside the login archive

  // Views. The fields and frames are owned until they are added to the screen.
  DUView *restartButton;
  DUView *shutdownButton;
  DUView *goButton;
  DUView *goBackButton;
  DUView *passwordHintButton;
  DUView *nameField;
  DUView *nameFocusFrame;
  DUView *nameNoFocusFrame;
  DUView *passwordField;
  DUView *passwordFocusFrame;
  DUView *passwordNoFocusFrame;
  DUView *masterFocusFrame;
  DUView *masterNoFocusFrame;
  DUView *recoveryField;
  DUView *recoveryFocusFrame;
  DUView *recoveryNoFocusFrame;
  DUView *hintPopover;   // a toolkit popover; its reset buttons are among its items
  DUView *guestPopover;  // the same, its one button ends the run for a guest boot
  DUView *messageRibbon;
  DUView *usersView;  // the users pane's view (single user or carousel)
  DUView *typeSelectField;
  DUView *layoutGuide;
  DUView *progressBar;
  // The input-source picker: its archive (the chosen layout lives inside it) and its button, top right.
  Archive *flagPickerArchive;
  UIFlagPicker *flagPicker;
  DUView *flagPickerButton;

  UINT32 paneState;
  LWUserRef *selectedUser;
  UINT32 usersSelection;  // index into users of the users pane's selection
  UINT32 failedAttempts;
  UINT32 exitCode;
  BOOLEAN running;
  BOOLEAN recoveryMessageShown;
  BOOLEAN logoDelayElapsed;
  BOOLEAN viewsBuilt;

  KeyboardCenter *keyboardCenter;
  EFI_EVENT lidCheckTimer;
  EFI_EVENT recoveryMessageTimer;
  EFI_EVENT typeSelectTimer;
  EFI_EVENT logoTimer;
  UINT32 typeSelectLength;
  EFI_EVENT focusRefreshTimer;
  VOID *pointerWatch;  // the event-service registration that follows the pointer for the idle check
  DUPoint pointer;
  UINT32 pointerEvents;
  UINT32 lastPointerEvents;
  UINT32 lastKeyEventCount;
  UINT32 idleChecks;
  BOOLEAN lidClosedLastCheck;
  UINT32 closedOnBatteryChecks;

  // Battery indicator and spoken feedback.
  Archive *batteryArchive;  // "battery.efires"
  BatteryMonitor *batteryMonitor;
  DUView *batteryView;  // the monitor's current image, kept here by the monitor
  LWSounds sounds;

  CHAR8 canaryTail[kLWCanaryLength];
};

// Clears and fills the record. An automatically selected user that is not among the users is ignored. 1 when
// the login archive cannot be loaded.
EFI_STATUS LoginWindowCreate(LoginWindow *lw, DUScreen *screen, EFI_FILE_PROTOCOL *root, UINT32 userCount,
                             LWUserRef **users, LWUserRef *automaticallySelectedUser, LWUserRef *masterUser,
                             LWUserRef *recoveryUser, LWUserRef *guestUser, BOOLEAN loginFlagAlways,
                             BOOLEAN hibernateResume, BOOLEAN recoveryMessage,
                             LWVerifyPasswordFunction verifyPasswordFunction,
                             LWDidShowBootRecoveryOSMessageFunction didShowBootRecoveryOSMessage);

// Builds the views and the keyboard center ahead of the run and tells whether the login pane can work: 0, or
// 1 (logged once, naming what is missing) when the password field, its frames, the users view or the keyboard
// center could not be made. A window that fails here must not be run.
EFI_STATUS LoginWindowPrepare(LoginWindow *lw);

// Clears the logo-delay flag and arms the 1.5 s timer that sets it (set at once when no timer can be made).
EFI_STATUS LoginWindowStartOrvelLogoTimer(LoginWindow *lw);

// Builds and shows the window, runs the run loop until an exit code is chosen and fills *exitInfo. The boot
// logo view, when given, is faded out and removed first. keyboardCenterContext is handed to the keyboard
// center (the window itself when null). 1 when the canaries are broken; a failed show step's status.
EFI_STATUS LoginWindowRunRunLoop(LoginWindow *lw, LoginUIExitInfo *exitInfo, DUView *bootLogoView,
                                 VOID *keyboardCenterContext);

// Takes the views off the screen (or destroys those on none) and releases the archives; the last failure, or
// 1 when the canaries are broken.
EFI_STATUS LoginWindowDestroy(LoginWindow *lw);
