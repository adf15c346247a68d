// Plain pool memory straight from the boot services (EfiBootServicesData), not tracked.
#pragma once

#include "efi/types.h"

// The block, or null on failure or without boot services.
void *AllocatePoolUntracked(UINTN size);
void *AllocateZeroPool(UINTN size);
// A new block holding a copy of size bytes from source.
void *AllocateCopyPool(UINTN size, const void *source);
// FreePool when the block is not null.
void FreePoolIfAny(void *block);
