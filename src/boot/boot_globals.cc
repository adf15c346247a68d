#include "boot/boot_globals.h"

// Constant-initialised: the firmware build runs no constructors.
constinit BootGlobals gBoot = {
    .KernelCpuSubtype = kCpuSubtypeX86_64,
    .PlatformCheckEnabled = true,
    .PanicLoopCheckEnabled = true,
    .BackgroundColor = {0xBF, 0xBF, 0xBF, 0x00},
};
