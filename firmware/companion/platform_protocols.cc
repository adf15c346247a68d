#include "companion/boot_target.h"

EFI_STATUS CompanionInstallPlatformProtocols(EFI_SYSTEM_TABLE *st) { return EFI_SUCCESS; }
