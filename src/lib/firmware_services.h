// The firmware's tables and the loader's image handle: what every firmware call of the runtime and of the
// loader goes through. Set by EfiInitializeDriverLib (the system table and its two service tables) and by the
// entry point (the image handle); the hand-offs to the kernel and to a hibernated system clear the services
// that end as they leave the firmware.
#pragma once

#include "efi/system_table.h"

struct FirmwareServices {
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_HANDLE ImageHandle;
};

extern FirmwareServices gFirmware;
