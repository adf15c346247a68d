#include "unlock/volume_key.h"

EFI_STATUS UnlockKorvaneVolumeKey(EFI_HANDLE, EFI_SYSTEM_TABLE *, bool *) { return EFI_UNSUPPORTED; }
EFI_STATUS LookupKorvaneVolumeKey(const UINT8 *, UINT8 *) { return EFI_NOT_FOUND; }
