// Absolute pointers (a USB tablet on a virtual machine) seen as simple pointers, which is what the loader
// polls. The bridge turns each new absolute position into the relative motion that brings the loader's
// pointer exactly there.
#pragma once

#include "efi/absolute_pointer.h"
#include "efi/simple_pointer.h"
#include "efi/system_table.h"

constexpr UINTN kMaxBridgedPointers = 4;

// The loader's service multiplies a report of 32 counts or more by six and divides by the resolution: 32
// counts per pixel at a resolution of 192 move its pointer by exactly the pixels meant, with no speed-up.
constexpr INT32 kBridgeCountsPerPixel = 32;
constexpr UINT64 kBridgeResolution = 192;

// Connects the drivers of every USB host controller, so that USB pointers exist before the loader looks; firmware
// that boots quickly connects only its consoles.
VOID ConnectUsbControllers(EFI_BOOT_SERVICES *bs);

// Installs a simple pointer on a new handle for each absolute pointer present (at most kMaxBridgedPointers);
// *count gets the number bridged. EFI_NOT_FOUND when there is none. When the console's merged pointer (one
// without a device path) is present only it is bridged.
EFI_STATUS InstallPointerBridges(EFI_BOOT_SERVICES *bs, UINTN *count);

// The bridge's simple pointer over one absolute pointer, for a screen of width x height pixels (tests).
EFI_SIMPLE_POINTER_PROTOCOL *PointerBridgeMake(UINTN slot, EFI_ABSOLUTE_POINTER_PROTOCOL *absolute, INT32 width,
                                               INT32 height);
