// Asking the firmware to connect the display (and all drivers) it left unconnected for a fast start, and the
// graphics driver's restore status from the previous boot.
#pragma once

#include "efi/types.h"

// Each connection runs at most once per boot; with both asked, the graphics-configuration protocol is also
// told (2, 0). Then reads "gfx-saved-config-restore-status", if present, into the restore status.
void ConnectGraphics(bool connect_all, bool connect_display);
// The low 32 bits of "gfx-saved-config-restore-status", with bit 31 set when the stored value is negative;
// 0 until read.
UINT32 GraphicsRestoreStatus();
// Forgets what was located and done (a new machine, in tests).
void ForgetGraphicsConnections();
