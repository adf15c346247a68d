// A display gamma for standard firmware, whose graphics output has no lookup table: the companion puts one in
// front of the firmware's own graphics output. Its Blt and SetMode are replaced in place, so every caller (the
// loader, the firmware's console, the console splitter) draws through it, and the mode's frame buffer stays
// the firmware's, as the kernel and the hibernation preview need it.
//
// While the table is the identity nothing is kept and every call goes straight to the firmware. Leaving the
// identity takes the screen as it is then as the picture (so whatever was written straight into the frame
// buffer is in it); from then on the picture is kept in a shadow copy that every transfer draws into and reads
// from, and each change of it, and each new table, reaches the frame buffer through the table. Back at the
// identity the shadow goes to the frame buffer unchanged and is dropped.
#pragma once

#include "efi/graphics_output.h"
#include "efi/system_table.h"

// The handle of the first graphics output with a device path: a display, not the console splitter's virtual one.
EFI_HANDLE DisplayOutputHandle(EFI_BOOT_SERVICES *bs);
// The graphics output on a handle with a device path (a display, not the console splitter), put behind the table.
EFI_STATUS InstallGammaScreen(EFI_BOOT_SERVICES *bs);
// The same for one graphics output.
EFI_STATUS GammaScreenAttach(EFI_BOOT_SERVICES *bs, EFI_GRAPHICS_OUTPUT_PROTOCOL *gop);
// Gives the graphics output its own functions back and drops the shadow.
void GammaScreenDetach();

// Three tables of 16-bit outputs (red, green, blue), `entries` each, map the screen from now on; entries 0
// is the display's own gamma (the identity).
//   EFI_SUCCESS            the screen shows it
//   EFI_NOT_READY          no graphics output is behind the table
//   EFI_INVALID_PARAMETER  entries 1, or a table missing
//   EFI_OUT_OF_RESOURCES   no room for the shadow: the screen stays as it was
EFI_STATUS GammaScreenSetTables(UINT32 entries, const UINT16 *red, const UINT16 *green, const UINT16 *blue);
// True while the table in use is the identity.
bool GammaScreenIsIdentity();
