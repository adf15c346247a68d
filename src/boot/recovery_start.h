// Starting the recovery system's loader from the boot device.
#pragma once

#include "efi/types.h"

// Returns only when the recovery loader cannot be started or when it returns.
EFI_STATUS StartRecoverySystem();
