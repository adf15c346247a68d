// Text while the screen shows graphics. The maker's firmware draws no console text over the loader's pictures;
// standard firmware's console splitter would. In graphics mode, text therefore goes to the serial terminal
// alone, where the harness reads it; in text mode it reaches every console as before.
#pragma once

#include "common/console_control.h"
#include "efi/system_table.h"

// Wraps the system table's console output. EFI_NOT_FOUND when there is no serial terminal (the console is left
// as it is).
EFI_STATUS RouteTextToSerialInGraphicsMode(EFI_SYSTEM_TABLE *st, const ConsoleControlState *console);
