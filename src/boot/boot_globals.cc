#include "boot/boot_globals.h"

BootGlobals gBoot;
