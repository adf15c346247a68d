// A hash service binding whose children hash with SHA-1 (FIPS 180-4), as the maker's firmware offers it; the
// loader names its firmware files with it. Standard firmware often lacks one, so simfw and the companion
// install this one.
#pragma once

#include "efi/hash.h"
#include "efi/system_table.h"

// Installs the service binding on a new handle. Children are allocated from pool and freed by DestroyChild.
EFI_STATUS InstallSha1HashService(EFI_BOOT_SERVICES *bs, EFI_HANDLE *handle);

// The digest of one message, for callers inside the firmware.
void Sha1Digest(const UINT8 *message, UINTN length, UINT8 digest[20]);
