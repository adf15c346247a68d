// The companion as a firmware driver: the maker's firmware has its protocols built in, on every start, whatever
// it boots. Standard firmware gets the same from a driver load option: "Driver0000" names the companion's driver
// image on its own volume and "DriverOrder" lists it, so the firmware's boot manager starts it on every later start
// before any boot option, including a "BootNext" that goes straight to another loader.
#pragma once

#include "efi/system_table.h"

// Writes "Driver0000" (active, "Velmar companion", the companion's volume followed by `path`, a file there) and
// "DriverOrder" = {0}, both non-volatile; the first failing status otherwise.
EFI_STATUS InstallDriverOption(EFI_HANDLE companion_image, EFI_SYSTEM_TABLE *st, const CHAR8 *path);
