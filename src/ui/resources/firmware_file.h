// Files of the firmware's own volumes (built-in pictures and the like).
#pragma once

#include "efi/types.h"

// The raw section of the named file from the first firmware volume that has it, in a pool the caller frees.
// EFI_NOT_FOUND when no volume has it.
EFI_STATUS DUReadFirmwareFile(const EFI_GUID *fileGuid, VOID **data, UINTN *length);
