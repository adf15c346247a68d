// Unlocking the encrypted root: the external key, an authenticated restart or the login window give a KEK,
// which unwraps the volume keys; and the volume-key lookup of a hibernation resume.
#pragma once

#include "efi/system_table.h"
#include "loginwindow/login_ui.h"
#include "unlock/unlock_state.h"

// The login window's verification callback; context is the UnlockResult to fill. True when the passphrase
// unwraps the user's KEK and the KEK passes its check; the result then holds the user, the KEK, its ident and
// the passphrase in UTF-8. A rejected passphrase's copy is wiped at once.
bool VerifyPassphraseFunction(LoginUI *ui, CryptoUser *user, const CHAR16 *passphrase, void *context);

// Unwraps every "WrappedVolumeKeys" entry under the result's KEK (only entries of its ident once one is
// known) into gUnlock's volume keys. True when at least one was unwrapped.
bool UnwrapVolumeKeys(UnlockResult *result);

// Acts on what the window left: disarms a one-time recovery boot unless the guest mode was chosen; shuts down
// (2, 5) or restarts (4); starts the recovery system in guest mode (3) or for a password reset (6), fatal when
// that comes back. Other codes return.
void HandleLoginOutcome(const LoginOutcome *outcome);

// The boot phase. *show_graphics is cleared when the login window is to be used and set again by an
// authenticated restart; the external key leaves it as it is.
//   EFI_SUCCESS            the phase is done, whether or not a volume key was unwrapped
//   EFI_INVALID_PARAMETER  show_graphics is null
//   other                  the error status of the login front end
EFI_STATUS UnlockKorvaneVolumeKey(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table, bool *show_graphics);

// Copies the first min(key length, capacity) bytes of the unwrapped volume key whose "VolumeKeyIdent" is the
// given UUID (16 bytes in text order).
//   EFI_SUCCESS            copied
//   EFI_NO_MAPPING         no volume key was unwrapped, or none has that ident
//   EFI_INVALID_PARAMETER  a null argument
EFI_STATUS LookupKorvaneVolumeKey(const UINT8 *uuid, UINT8 *key, UINTN capacity = 16);
