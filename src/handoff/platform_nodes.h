// The device tree's root and platform nodes, the memory configuration and the board identifier.
#pragma once

#include "efi/types.h"

constexpr UINTN kBoardIdSize = 64;

// What the SMBIOS scan found, kept for the boot-arguments record and the platform uuid.
struct PlatformMemoryConfig {
  UINT64 PhysicalMemorySize;  // bytes, the sum of the memory devices
  bool SystemUuidValid;       // a system (type 1) structure was found
  UINT8 SystemUuid[16];
};
extern PlatformMemoryConfig gPlatformMemoryConfig;

// Creates the tree (DTInit; "Couldn't create root node" is fatal) and "/efi/platform", filled from the
// platform-data records of the framework data hub when there is one.
EFI_STATUS InitDeviceTree();
// The SMBIOS scan: memory devices, the system uuid and, when "HW_BID" could not be read, the board.
EFI_STATUS InitMemoryConfig();
// The board identifier: "VMM" under a hypervisor, else the "HW_BID" variable (firmware namespace, up to 64
// bytes), else the product string of the first SMBIOS baseboard structure. *board_id points at a buffer of
// this module, NUL-terminated. EFI_NOT_FOUND (and null) when unknown; EFI_INVALID_PARAMETER for null.
EFI_STATUS GetBoardId(const CHAR8 **board_id);
