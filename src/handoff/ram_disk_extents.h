// A RAM-disk image the firmware booted from: its extent list, passed on so the kernel can find the image.
#pragma once

#include "efi/device_path.h"
#include "handoff/device_tree.h"

constexpr UINTN kRamDiskExtentPageSize = 4096;
constexpr UINT32 kRamDiskExtentVersion = 0x00010000;
constexpr UINT32 kRamDiskMaxExtents = 254;
constexpr UINTN kRamDiskExtentSize = 16;
constexpr UINTN kRamDiskExtentsOffset = 16;
constexpr UINTN kRamDiskTrailerOffset = 4088;

// Walks the path to its end, remembering the last memory-mapped node and stopping at the maker's RAM-disk
// vendor node. With both, and a range of more than 4095 bytes that starts with a valid extent page, adds
// "boot-ramdmg-extents" (referencing the page's extents) and a copy of the vendor node's 8-byte size as
// "boot-ramdmg-size", unless that size is 0. True when both were added.
bool AddRamDiskExtents(DTNode *chosen, const EFI_DEVICE_PATH_PROTOCOL *path);
