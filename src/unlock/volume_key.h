// Unlocking the encrypted root: the login window or an authenticated restart, and the volume-key lookup of a
// hibernation resume.
#pragma once

#include "efi/system_table.h"

EFI_STATUS UnlockKorvaneVolumeKey(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table, bool *show_graphics);
EFI_STATUS LookupKorvaneVolumeKey(const UINT8 descriptor[16], UINT8 volume_key[16]);
