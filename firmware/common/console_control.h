// The console-control protocol for firmware that lacks it: it remembers the screen mode the loader asks for.
#pragma once

#include "efi/console_control.h"
#include "efi/system_table.h"

struct ConsoleControlState {
  EFI_CONSOLE_CONTROL_PROTOCOL Protocol;  // first, so the protocol pointer is the record's
  EFI_CONSOLE_CONTROL_SCREEN_MODE Mode;
  UINT32 SetModeCalls;
};

// Installs the protocol on a new handle, starting in the given mode. The state must outlive boot services.
EFI_STATUS InstallConsoleControl(EFI_BOOT_SERVICES *bs, ConsoleControlState *state,
                                 EFI_CONSOLE_CONTROL_SCREEN_MODE initial_mode, EFI_HANDLE *handle);
