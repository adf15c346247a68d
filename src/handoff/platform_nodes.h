// The device tree's root and platform nodes, the memory configuration and the board identifier.
#pragma once

#include "efi/types.h"

EFI_STATUS InitDeviceTree();
EFI_STATUS InitMemoryConfig();
// The board identifier as stored in the device tree ("VMM" under a hypervisor). EFI_NOT_FOUND when unknown.
EFI_STATUS GetBoardId(const CHAR8 **board_id);
