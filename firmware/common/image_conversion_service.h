// The maker's image-conversion protocol for firmware without it, over our own PNG decoder.
#pragma once

#include "efi/system_table.h"

EFI_STATUS InstallPngImageConversion(EFI_BOOT_SERVICES *bs);
