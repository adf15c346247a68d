// The first call of the entry point: remembers the firmware tables for every later firmware call.
#pragma once

#include "efi/system_table.h"

// Stores the system table and its boot- and runtime-services tables in gFirmware.
EFI_STATUS EfiInitializeDriverLib(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
