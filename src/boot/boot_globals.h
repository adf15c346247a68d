// Process-wide state shared by the boot phases.
#pragma once

#include "efi/system_table.h"

struct BootGlobals {
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_HANDLE ImageHandle;
};

extern BootGlobals gBoot;
