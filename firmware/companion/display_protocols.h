// The maker's display protocols that standard firmware lacks: graphics configuration (gamma tables) and console
// connect. Neither can change OVMF's display, so the companion records what the loader asked for on the serial
// port, where the harness reads it, and answers as the maker's firmware would.
#pragma once

#include "efi/system_table.h"

EFI_STATUS InstallDisplayProtocols(EFI_BOOT_SERVICES *bs);
