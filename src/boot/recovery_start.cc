#include "boot/recovery_start.h"

EFI_STATUS StartRecoverySystem() { return EFI_NOT_FOUND; }
