// The machine as the maker's firmware would present it, set up by the companion at each start: the description's
// settings, the maker's protocols, input, the NVMe markers and block readers, the device-property store. Shared by
// the companion started as the boot application and as the firmware driver.
#pragma once

#include "companion/machine_description.h"
#include "efi/system_table.h"

struct NetworkDevice;

// `as_driver`: started by the boot manager from "Driver0000" (see driver_option.h).
void SetUpMachine(EFI_HANDLE companion_image, EFI_SYSTEM_TABLE *st, NetworkDevice *network, MachineBoot *boot,
                  bool as_driver);

// "companion: WHAT NAME (0xHEX)" on the console.
void PrintCompanionStatus(const char *what, EFI_STATUS status);
