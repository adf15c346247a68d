// The platform identity variables as the loader left them, written once it has returned: the maker's firmware
// keeps "ROM" and "MLB" itself, standard firmware has neither, so what is there is what the loader put back.
#pragma once

#include "efi/system_table.h"

// "companion: firmware variable NAME (N bytes): HEX" for "ROM" and "MLB", or "companion: no firmware variable NAME".
void ReportPlatformIdentity(const EFI_SYSTEM_TABLE *st);
