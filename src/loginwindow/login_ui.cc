// The front end between the unlock and the login window: set-up, the run, take-down, and the two callbacks
// that carry the window's questions back to the unlock.
#include "loginwindow/login_ui.h"

#include "boot/boot_globals.h"
#include "graphics/console_mode.h"
#include "lib/driver_lib.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"
#include "lib/secure_zero.h"
#include "lib/tracked_memory.h"
#include "lib/ui_error_log.h"
#include "loginwindow/login_ui_internal.h"
#include "platform/settings.h"

namespace {

// "EFILoginHiDPI" decides when it exists; otherwise the unlock's double-density flag does.
BOOLEAN WantDoubleDensity(UINT32 loginFlags) {
  UINT8 value[4] = {};
  UINTN size = sizeof(value);
  EFI_STATUS status =
      gFirmware.RuntimeServices->GetVariable(u"EFILoginHiDPI", &kOrvelBootVariableGuid, nullptr, &size, value);
  if (!EFI_ERROR(status)) return size > 0 && value[0] == '1';
  if (status == EFI_BUFFER_TOO_SMALL) {
    // Longer than the four bytes read: still only the first one counts.
    UINT8 *big = static_cast<UINT8 *>(AllocateTrackedPool(size));
    BOOLEAN on = false;
    if (big && !EFI_ERROR(gFirmware.RuntimeServices->GetVariable(u"EFILoginHiDPI", &kOrvelBootVariableGuid, nullptr,
                                                                 &size, big)))
      on = size > 0 && big[0] == '1';
    if (big) FreeTrackedPool(big);
    return on;
  }
  return (loginFlags & kLoginFlagDoubleDensity) != 0;
}

// The recovery key is typed in capitals, digits and dashes; characters that look alike are taken as the ones
// the key alphabet uses.
CHAR16 NormalizeRecoveryUnit(CHAR16 c) {
  // Typed "10Sl" becomes "LO5L". Other characters pass unchanged, so small letters apart from l
  // are not turned into capitals here.
  switch (c) {
    case u'0':
      return u'O';
    case u'1':
    case u'l':
      return u'L';
    case u'S':
      return u'5';
    default:
      return c;
  }
}

}  // namespace

EFI_STATUS FDELoginUIInitializeUsers(LoginUI **out, EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table,
                                     EFI_FILE_PROTOCOL *root, UINT32 user_count, CryptoUser **users,
                                     SpecialUsers *special, UINT32 login_flags, const LoginUICallbacks *callbacks) {
  if (out) *out = nullptr;
  if (!out || !system_table) return UI_ERROR_LOG("invalid argument");
  if (!gFirmware.RuntimeServices) gFirmware.RuntimeServices = system_table->RuntimeServices;
  BOOLEAN doubleDensity = WantDoubleDensity(login_flags);

  LoginUI *ui = static_cast<LoginUI *>(AllocateTrackedPool(sizeof(LoginUI)));
  if (!ui) return UI_ERROR_LOG("no memory for the login UI");
  ZeroMemory(ui, sizeof(*ui));
  ui->imageHandle = image_handle;
  ui->systemTable = system_table;
  ui->root = root;
  ui->doubleDensity = doubleDensity;
  EFI_STATUS status = EfiInitializeDriverLib(image_handle, system_table);
  if (EFI_ERROR(status)) UI_ERROR_LOG("EfiInitializeDriverLib failed err: %d", status);

  if (gFirmware.BootServices) gFirmware.BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  if (gBoot.BootFlags & kBootVerbose) SetConsoleMode(EfiConsoleControlScreenText);
  _LoginUIInitializeGraphics(ui);

  if (user_count == 0 && !(special && special->DiskUser)) {
    UI_ERROR_LOG("We have no users to show (UserCount is 0) and we have no disk user, we can't do much");
    _LoginUIFinalizeGraphics(ui->savedConsoleMode, ui->haveSavedConsoleMode, ui->screen);
    FreeTrackedPool(ui);
    return 1;
  }

  _LoginUIShowLogo(ui);
  _LoginUISortUsersAlphabetically(users, user_count);
  _LoginUIInitializeForUsers(ui, users, user_count, special, login_flags, callbacks);
  if (ui->windowCreated && ui->logoView) LoginWindowStartOrvelLogoTimer(&ui->window);
  _LoginUIInitializeBackground(ui);
  // A window without the views its login pane needs would take keys it cannot use and never end: it is not
  // run at all, and the unlock asks on the console instead.
  if (!ui->windowCreated || LoginWindowPrepare(&ui->window) != 0) {
    UI_ERROR_LOG("The login window cannot be shown");
    FDELoginUIDestroy(ui);
    return 1;
  }
  *out = ui;
  return 0;
}

EFI_STATUS FDELoginUIRunLoop(LoginUI *ui, LoginOutcome *outcome) {
  if (!ui || !outcome) return UI_ERROR_LOG("loginUI is NULL");
  LoginUIExitInfo exit = {};
  EFI_STATUS status = LoginWindowRunRunLoop(&ui->window, &exit, ui->logoView, nullptr);
  // The window fades the logo out and removes it.
  ui->logoView = nullptr;
  ui->displayHandedOn = !EFI_ERROR(status) || exit.exitCode != kLoginOutcomeNone;
  outcome->Code = exit.exitCode;
  outcome->ResetUser = (exit.exitCode == kLoginOutcomePasswordAccepted && exit.overrideUser) ? exit.overrideUser->User : nullptr;
  if (EFI_ERROR(status)) {
    UI_ERROR_LOG("LoginWindowRunRunLoop failed!");
    return 1;
  }
  return status;
}

EFI_STATUS FDELoginUIDestroy(LoginUI *ui) {
  if (!ui) return UI_ERROR_LOG("loginUI is NULL");
  UINTN failed = 0;
  ArchiveRelease(ui->unknownUserArchive);
  ui->unknownUserArchive = nullptr;
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode = ui->savedConsoleMode;
  // After a run the console stays in the mode the window's last frame was drawn in.
  BOOLEAN haveMode = ui->haveSavedConsoleMode && !ui->displayHandedOn;
  DUScreen *screen = ui->screen;
  if (ui->windowCreated) {
    EFI_STATUS status = LoginWindowDestroy(&ui->window);
    if (status != 0) {
      UI_ERROR_LOG("LoginWindowDestroy failed! err: %d", status);
      UI_ERROR_LOG("_LoginUIDestroy failed err: %d", 1);
      failed = 1;
    }
  }
  _LoginUIFreeTiles(ui);
  ArchiveRelease(ui->diskUserArchive);
  ArchiveRelease(ui->guestArchive);
  ArchiveRelease(ui->logoArchive);
  FreeTrackedPool(ui);
  if (_LoginUIFinalizeGraphics(mode, haveMode, screen) != 0) failed = 1;
  return failed;
}

BOOLEAN _LoginUICheckPassphrase(LoginUI *ui, const LoginUICallbacks *callbacks, CryptoUser *user, BOOLEAN recoveryKey,
                                const CHAR16 *typed) {
  if (!callbacks || !callbacks->VerifyPassphraseFunction) {
    UI_ERROR_LOG("loginUI->loginUICallbacks.VerifyPassphraseFunction is NULL");
    return false;
  }
  if (!typed) return false;
  CHAR16 copy[kLoginPasswordUnits];
  ZeroMemory(copy, sizeof(copy));
  for (UINTN i = 0; i + 1 < kLoginPasswordUnits && typed[i]; i++) copy[i] = typed[i];
  if (recoveryKey)
    for (UINTN i = 0; copy[i]; i++) copy[i] = NormalizeRecoveryUnit(copy[i]);
  BOOLEAN accepted = callbacks->VerifyPassphraseFunction(ui, user, copy, callbacks->VerifyContext);
  SecureZeroMemory(copy, sizeof(copy));
  return accepted;
}

BOOLEAN _lw_ValidatePassword(LoginWindow *lw, LWUserRef *tile, const CHAR16 *typed) {
  LoginUI *ui = lw ? lw->loginUI : nullptr;
  if (!ui) {
    UI_ERROR_LOG("loginUI is NULL");
    return false;
  }
  if (!tile || !typed) return false;
  BOOLEAN recoveryKey = tile == ui->recoveryTile || tile->TileKind == kTileKindRecovery;
  return _LoginUICheckPassphrase(ui, &ui->loginUICallbacks, tile->User, recoveryKey, typed);
}

EFI_STATUS _lw_DidShowBootRecoveryOSMessage(LoginWindow *lw, UINTN word1, UINTN word2) {
  LoginUI *ui = lw ? lw->loginUI : nullptr;
  if (!ui) return UI_ERROR_LOG("loginUI is NULL");
  if (!ui->loginUICallbacks.RecoveryMessageFunction) return 1;
  return ui->loginUICallbacks.RecoveryMessageFunction(ui, ui->loginUICallbacks.RecoveryMessageContext, word1, word2);
}
