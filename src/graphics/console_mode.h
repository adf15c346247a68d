// The console-control mode: found and saved at start, switched for the boot screen and the login window,
// restored by the failure exit.
//
// The boot screen speaks of modes 1 (graphics) and 2 (text); the console-control protocol numbers them text 0,
// graphics 1. ConsoleModeOf is the one place that maps between the two.
#pragma once

#include "efi/console_control.h"

constexpr UINT32 kConsoleModeGraphics = 1;
constexpr UINT32 kConsoleModeText = 2;

// 1 or 2 for a protocol mode (anything but graphics is text), and back.
UINT32 ConsoleModeOf(EFI_CONSOLE_CONTROL_SCREEN_MODE screen_mode);
EFI_CONSOLE_CONTROL_SCREEN_MODE ScreenModeOf(UINT32 console_mode);

// Locates the console-control protocol and saves its current mode. EFI_NOT_FOUND without the protocol.
EFI_STATUS InitializeConsole();
// Puts back the mode saved at start; nothing without the protocol.
void RestoreConsoleMode();
// Switches the console to the mode when it shows another one; EFI_NOT_FOUND without the protocol.
EFI_STATUS SetConsoleMode(EFI_CONSOLE_CONTROL_SCREEN_MODE mode);
// kConsoleModeGraphics or kConsoleModeText (text also when there is no protocol to ask).
UINT32 IsGraphicsMode();
// True when the console shows text.
bool ConsoleIsTextMode();
