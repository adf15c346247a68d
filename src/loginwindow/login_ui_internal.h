// The front end's record and its internal steps, shared by its files: graphics, tiles, the window callbacks.
#pragma once

#include "efi/console_control.h"
#include "loginwindow/login_ui.h"
#include "loginwindow/login_window.h"
#include "ui/drawing/screen.h"
#include "ui/resources/resource_archive.h"

using LoginUIUserRef = LWUserRef;
using UserImageSet = LWUserGraphics;

// Tile kinds.
constexpr UINT32 kTileKindPanel = 0;
constexpr UINT32 kTileKindUnknown = 1;
constexpr UINT32 kTileKindMaster = 2;
constexpr UINT32 kTileKindDisk = 3;
constexpr UINT32 kTileKindRecovery = 4;
constexpr UINT32 kTileKindGuest = 5;

// Typed texts are copied into a working buffer of this many units (the field holds 1024 and a terminator).
constexpr UINTN kLoginPasswordUnits = 1025;

struct LoginUI {
  EFI_HANDLE imageHandle;
  EFI_SYSTEM_TABLE *systemTable;
  EFI_FILE_PROTOCOL *root;
  DUScreen *screen;
  EFI_CONSOLE_CONTROL_SCREEN_MODE savedConsoleMode;
  BOOLEAN haveSavedConsoleMode;
  BOOLEAN doubleDensity;
  // Set once the window has run: its last frame (the progress bar after a login) stays on the display in the
  // graphics mode it was drawn in until the boot draws over it.
  BOOLEAN displayHandedOn;

  LoginWindow window;  // keeps a back reference to this record
  BOOLEAN windowCreated;

  CryptoUser **panelUsers;
  UINT32 panelUserCount;

  Archive *diskUserArchive;
  Archive *guestArchive;
  Archive *unknownUserArchive;
  Archive *logoArchive;
  DUView *logoView;  // on the screen until the window fades it out
  BOOLEAN blackLogo;

  LoginUICallbacks loginUICallbacks;

  LoginUIUserRef **tiles;  // panel users, then the disk user
  UINT32 tileCount;
  LoginUIUserRef *lastLoginTile;
  LoginUIUserRef *masterTile;
  LoginUIUserRef *recoveryTile;
  LoginUIUserRef *guestTile;
  CryptoUser *guestUser;  // the guest tile's own record
};

// Graphics: event service, drawing utilities, screen, pointer cursor and the graphics console. Steps that fail
// are logged and the rest goes on; 0, or 1 when any failed.
UINTN _LoginUIInitializeGraphics(LoginUI *ui);
// Back to the saved console mode, screen destroyed, drawing utilities finalized. 0 or 1.
UINTN _LoginUIFinalizeGraphics(EFI_CONSOLE_CONTROL_SCREEN_MODE savedMode, BOOLEAN haveSavedMode, DUScreen *screen);
// The logo archive and its picture centred on the screen.
VOID _LoginUIShowLogo(LoginUI *ui);
// The screen-sized background from the window's archive, when the logo calls for one.
VOID _LoginUIInitializeBackground(LoginUI *ui);

// Quicksort of the users on their first names, compared as byte strings. 0, or 1 when a user without names (or
// none) stopped it.
UINTN _LoginUISortUsersAlphabetically(CryptoUser **users, UINT32 count);
// Loads the static archive into *slot once. 0 or 1.
UINTN _LoginUICreateStaticUserIfNeeded(LoginUI *ui, Archive **slot, const CHAR16 *name);
// The tiles and the window. 0 or 1.
UINTN _LoginUIInitializeForUsers(LoginUI *ui, CryptoUser **users, UINT32 count, SpecialUsers *special, UINT32 loginFlags,
                                 const LoginUICallbacks *callbacks);
// A tile of the kind for the user (null for the guest): archive, image set and names. Null on failure.
LoginUIUserRef *_AugmentLoginUIUserRefWithUserType(LoginUI *ui, CryptoUser *user, UINT32 kind);
// Frees every tile with its images, and the guest record.
VOID _LoginUIFreeTiles(LoginUI *ui);

// Hands the typed text to the verify callback as the window does: a copy of at most 1024 units, a recovery
// key's look-alike characters taken as the key alphabet's, the copy wiped after. ui may be null.
BOOLEAN _LoginUICheckPassphrase(LoginUI *ui, const LoginUICallbacks *callbacks, CryptoUser *user, BOOLEAN recoveryKey,
                                const CHAR16 *typed);

// The window's callbacks.
BOOLEAN _lw_ValidatePassword(LoginWindow *lw, LWUserRef *tile, const CHAR16 *typed);
EFI_STATUS _lw_DidShowBootRecoveryOSMessage(LoginWindow *lw, UINTN word1, UINTN word2);
