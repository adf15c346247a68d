// The recovery system beside an encrypted root: finding its loader, telling it why it was started, and the
// one-time firmware boot into it that the login window can ask for.
#pragma once

#include "efi/types.h"

struct LoginUI;

inline constexpr CHAR16 kRecoveryLoaderPath[] = u"\\com.orvel.recovery.boot\\quarn.efi";

// Loads (does not start) the recovery loader: on the booter partition itself for an encrypted root, else on
// the partition after the boot partition; for an encrypted root, failing that, on any disk whose booter
// configuration names this boot's "Root UUID". Images loaded and found wrong are unloaded.
//   EFI_SUCCESS      *image is the loaded recovery loader
//   EFI_NOT_FOUND    no candidate
//   other            the last failure of the disk search
EFI_STATUS FindRecoveryLoader(EFI_HANDLE *image);

// Writes "recovery-boot-mode" (length 0 deletes it) unless its current value begins with "locked".
void SetRecoveryBootMode(const CHAR8 *value, UINTN length, UINT32 attributes);

// The login window's recovery-message callback: writes "Boot0081" for the recovery loader and "BootNext"
// naming it, then arms the one-time recovery boot and sets "recovery-boot-mode" to "fde-recovery". Failures
// are silent; the arguments are not examined.
EFI_STATUS ArmRecoveryBoot(LoginUI *ui, void *context, UINTN word1, UINTN word2);

// Whether ArmRecoveryBoot wrote "BootNext" during this boot.
bool RecoveryBootArmed();
// After the window chose something else than the recovery boot: deletes "BootNext" and, when that worked,
// "recovery-boot-mode"; the arming is forgotten either way. Nothing when not armed.
void DisarmRecoveryBoot();
// Forgets the arming without touching any variable (for a fresh boot in the same process).
void ResetRecoveryBootState();
