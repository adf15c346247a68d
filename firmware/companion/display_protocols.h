// The maker's display protocols that standard firmware lacks: graphics configuration (gamma tables, shown
// through the gamma screen over the firmware's graphics output) and console connect, which only records what the
// loader asked for on the serial port, where the harness reads it.
#pragma once

#include "efi/system_table.h"

// Also reads the display's EDID where the firmware keeps it to itself, and puts the gamma screen in place.
EFI_STATUS InstallDisplayProtocols(EFI_SYSTEM_TABLE *st);
// The call'th SetGamma (counting from 1) holds until a key is pressed. At most 8.
EFI_STATUS HoldAtGammaCall(UINT32 call);
