// The login front end as the unlock sees it: set-up with the users and callbacks, the run loop that leaves an
// outcome, and take-down. Every operation answers 0 for success and 1 when it failed; an error status (top
// bit set) is passed up by the unlock as its own failure.
#pragma once

#include "efi/simple_file_system.h"
#include "efi/system_table.h"
#include "unlock/korvane_config.h"

struct LoginUI;

// What the window leaves when its run loop ends.
constexpr UINT32 kLoginOutcomeNone = 0;
constexpr UINT32 kLoginOutcomePasswordAccepted = 1;
constexpr UINT32 kLoginOutcomeShutdown = 2;
constexpr UINT32 kLoginOutcomeGuest = 3;
constexpr UINT32 kLoginOutcomeRestart = 4;
constexpr UINT32 kLoginOutcomeShutdownLowBattery = 5;
constexpr UINT32 kLoginOutcomePasswordReset = 6;

struct LoginOutcome {
  UINT32 Code;
  CryptoUser *ResetUser;  // the user whose password is to be reset, or null
};

// Login flags handed to the set-up.
constexpr UINT32 kLoginFlagAlways = 0x4;
constexpr UINT32 kLoginFlagHibernateResume = 0x8;
constexpr UINT32 kLoginFlagRecoveryAllowed = 0x10;
constexpr UINT32 kLoginFlagRecoveryPresent = 0x20;
constexpr UINT32 kLoginFlagDoubleDensity = 0x40;

// True when the typed passphrase (UTF-16, NUL-terminated) opens the user's KEK.
using LoginVerifyFunction = bool (*)(LoginUI *ui, CryptoUser *user, const CHAR16 *passphrase, void *context);
// Called once the window has told the user that the machine restarts into recovery; the two words are the
// window's own and are passed through.
using LoginRecoveryMessageFunction = EFI_STATUS (*)(LoginUI *ui, void *context, UINTN word1, UINTN word2);

struct LoginUICallbacks {
  LoginVerifyFunction VerifyPassphraseFunction;
  void *VerifyContext;
  LoginRecoveryMessageFunction RecoveryMessageFunction;
  void *RecoveryMessageContext;
};

// Prepares the graphics, the tiles and the window. 1 when there is nothing to show (no *ui then).
EFI_STATUS FDELoginUIInitializeUsers(LoginUI **ui, EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table,
                                     EFI_FILE_PROTOCOL *root, UINT32 user_count, CryptoUser **users,
                                     SpecialUsers *special, UINT32 login_flags, const LoginUICallbacks *callbacks);
// Runs the window until it closes with an outcome.
EFI_STATUS FDELoginUIRunLoop(LoginUI *ui, LoginOutcome *outcome);
EFI_STATUS FDELoginUIDestroy(LoginUI *ui);
