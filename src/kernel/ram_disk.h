// The RAM disk of network and recovery boots: the configured image ("RAM Disk") read whole into the kernel
// region and described to the kernel by the "RAMDisk" range of the device tree's memory map.
#pragma once

#include "efi/load_file.h"
#include "efi/simple_file_system.h"

// Nothing configured: EFI_SUCCESS without action. Otherwise reads the file name on the root directory, or on
// a network boot (load_file given) the configured device path through the load-file protocol.
//   EFI_SUCCESS      the image is in place and its range added
//   EFI_UNSUPPORTED  a network boot without the RAM disk's device path
//   EFI_LOAD_ERROR   the image does not fit the range's 32-bit fields
//   other            the open, size or read failure ("Error reading RAM disk\n" for a read)
// Running out of kernel memory for the image is fatal ("Could not allocate RAM disk memory").
EFI_STATUS LoadRAMDisk(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root);
