// The framework console-control protocol: switches the console between text and graphics.
#pragma once

#include "efi/types.h"

// Lets a caller query the console's screen mode, switch it, or lock standard input through a table
// of three firmware calls.
inline constexpr EFI_GUID EFI_CONSOLE_CONTROL_PROTOCOL_GUID = {0xF42F7782, 0x012E, 0x4C12, {0x99, 0x56, 0x49, 0xF9, 0x43, 0x04, 0xF7, 0x21}};

// The fixed UINT32 base keeps the value four bytes wide, which matters because GetMode writes it
// through a pointer. The last enumerator only bounds the range.
enum EFI_CONSOLE_CONTROL_SCREEN_MODE : UINT32 {
  EfiConsoleControlScreenText,
  EfiConsoleControlScreenGraphics,
  EfiConsoleControlScreenMaxValue
};

struct EFI_CONSOLE_CONTROL_PROTOCOL {
  // GopUgaExists and StdInLocked are optional.
  EFI_STATUS(EFIAPI *GetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE *Mode, BOOLEAN *GopUgaExists, BOOLEAN *StdInLocked);
  EFI_STATUS(EFIAPI *SetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE Mode);
  EFI_STATUS(EFIAPI *LockStdIn)(EFI_CONSOLE_CONTROL_PROTOCOL *This, CHAR16 *Password);
};
static_assert(sizeof(EFI_CONSOLE_CONTROL_PROTOCOL) == 24);
