// The type of a slot in a platform protocol record that the loader never calls. Implementations fill such
// slots with OrvelUnusedService so the record keeps the positions of the services that are called.
#pragma once

#include "efi/types.h"

typedef EFI_STATUS(EFIAPI *ORVEL_UNUSED_SERVICE)();

inline EFI_STATUS EFIAPI OrvelUnusedService() { return EFI_UNSUPPORTED; }
