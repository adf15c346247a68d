// The boot's step that reads the authenticated-restart notes and makes the kernel's entropy seed, and the
// records in which both wait for the unlock and the hand-off.
#pragma once

#include "diag/boot_info_payload.h"
#include "efi/types.h"

constexpr UINTN kEntropySeedLength = 64;

// What an authenticated restart left for the unlock: the KEK (empty: the login window is shown) and the key
// for the kernel. Empty records have length 0.
struct BootNoteKeys {
  PayloadKeyRecord Kek;
  PayloadKeyRecord KernelKey;
};

// Processes the boot-info payload for the boot modes in gBoot and fills the entropy seed.
void WriteBootNotesAndEntropySeed();

// The keys recovered by this boot. The unlock takes them from here and clears them when it has handed them on.
BootNoteKeys *AuthenticatedRestartKeys();

// Copies the seed made at start into the buffer (kEntropySeedLength bytes) and wipes the held copy: the seed
// is handed over once.
// @retval EFI_SUCCESS            the seed was copied
// @retval EFI_NOT_READY          no seed is held (not made yet, or already taken)
// @retval EFI_INVALID_PARAMETER  a null buffer or a length other than kEntropySeedLength
EFI_STATUS TakeEntropySeed(UINT8 *buffer, UINTN length);

// Wipes the held keys and seed; for every way out that does not hand them on (the failure exit).
void ClearBootNoteSecrets();
