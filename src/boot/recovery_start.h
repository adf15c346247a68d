// Starting the recovery system's loader from the boot device.
#pragma once

#include "efi/types.h"

// Finds the recovery loader and starts it. Returns only when it cannot be found or started (that status) or
// when the started loader returns (its status).
EFI_STATUS StartRecoverySystem();
