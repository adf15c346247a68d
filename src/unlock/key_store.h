// The key store handed to the kernel: the unlocked user's passphrase, the KEK and the authenticated
// restart's key for the kernel, as a chain of records; and the wipe of every unlock secret.
#pragma once

#include "efi/types.h"

// Record layout: u32 offset of the next record from the blob's start (0 in the last), u32 type, u32 subtype,
// 16 UUID bytes, 16 zero bytes, u32 data length, the data; each record padded to a multiple of 8.
constexpr UINTN kKeyStoreRecordHeaderSize = 48;
constexpr UINT32 kKeyStorePassphraseType = 2;
constexpr UINT32 kKeyStorePassphraseSubtype = 0;
constexpr UINT32 kKeyStoreKekType = 1;
constexpr UINT32 kKeyStoreKekSubtype = 2;
constexpr UINT32 kKeyStorePayloadKeyType = 4;
constexpr UINT32 kKeyStorePayloadKeySubtype = 2;

// With `publish`, names the unlocked user (and a user to reset) on "/chosen" when the configuration was
// loaded. Then reports the blob's size in *size; when it is 0 nothing else happens and *size is untouched.
// With `buffer` given the blob is written: into *buffer, or, when that is null, into new kernel memory
// returned there. Writing the blob wipes every unlock secret.
//   EFI_SUCCESS            published, sized, and written when asked
//   EFI_OUT_OF_RESOURCES   the kernel memory could not be had (the secrets are wiped)
//   EFI_INVALID_PARAMETER  size is null
EFI_STATUS BuildKeyStoreData(void **buffer, UINT32 *size, bool publish);

// Zeroes every unwrapped volume key and frees their array, zeroes and frees the passphrase, zeroes the KEK
// and the kernel's key.
void ClearUnlockSecrets();
