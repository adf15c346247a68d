// The display's EDID for firmware whose graphics driver keeps it to itself: QEMU's standard VGA offers its
// EDID at the start of its register bar, and the companion puts it on the display's handle as the discovered
// and active EDID, which the loader reads to know whose gamma curve fits the display.
#pragma once

#include "efi/system_table.h"

//   EFI_SUCCESS          installed; *vendor and *product are the EDID's manufacturer id and product code
//   EFI_ALREADY_STARTED  the firmware has an active EDID of its own
//   EFI_NOT_FOUND        no display, or none with an EDID in its registers
EFI_STATUS InstallDisplayEdid(EFI_BOOT_SERVICES *bs, UINT32 *vendor, UINT32 *product);
