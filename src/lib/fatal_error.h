// The end of every unrecoverable error. The runtime only declares it: the program that links the runtime
// supplies it (the loader's failure exit prints the message on the console and leaves with EFI_ABORTED).
#pragma once

#include "efi/types.h"

[[noreturn]] void FatalError(const CHAR8 *format, ...);
