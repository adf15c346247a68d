// What the unlock holds between the login window and the hand-off: the unlocked user, its passphrase and
// KEK, and the volume keys unwrapped with that KEK. The key for the kernel from an authenticated restart
// stays in the boot-note record (diag/boot_notes.h) until the key store takes it.
#pragma once

#include "lib/plist.h"
#include "loginwindow/login_ui.h"
#include "unlock/wrapped_key.h"

struct UnlockResult {
  const CHAR8 *UserIdent;   // the unlocked user's "UserIdent", or null
  CHAR8 *Passphrase;        // UTF-8, owned (tracked), or null
  UINTN PassphraseLength;   // bytes before the NUL
  const CHAR8 *KekIdent;    // the KEK's "KeyEncryptingKeyIdent", or null
  UnlockKeyRecord Kek;      // length 0 when no KEK is known
};

struct UnwrappedVolumeKey {
  PlistNode *Entry;  // the "WrappedVolumeKeys" entry it came from
  UINT32 KeyTag;
  UnlockKeyRecord Key;
};

struct UnlockState {
  UnlockResult Result;
  UnwrappedVolumeKey *VolumeKeys;  // VolumeKeyCapacity elements (tracked), the first VolumeKeyCount in use
  UINTN VolumeKeyCapacity;
  UINTN VolumeKeyCount;
  LoginOutcome Outcome;
};

extern UnlockState gUnlock;

// Wipes every secret (ClearUnlockSecrets) and forgets the rest: for a fresh boot in the same process.
void ResetUnlockState();
