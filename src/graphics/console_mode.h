// The console-control mode: found and saved at start, restored by the failure exit.
#pragma once

#include "efi/console_control.h"

// Locates the console-control protocol and saves its current mode. EFI_NOT_FOUND without the protocol.
EFI_STATUS InitializeConsole();
// Puts back the mode saved at start; nothing without the protocol.
void RestoreConsoleMode();
// Switches the console to the mode; EFI_NOT_FOUND without the protocol.
EFI_STATUS SetConsoleMode(EFI_CONSOLE_CONTROL_SCREEN_MODE mode);
// True when the console shows text (also when there is no console-control protocol to ask).
bool ConsoleIsTextMode();
