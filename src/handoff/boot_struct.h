// The kernel's boot-arguments record: built before the RAM disk, finished (with the memory map and the exit
// from boot services) just before the kernel is entered.
#pragma once

#include "efi/loaded_image.h"
#include "kernel/kernel_image.h"

EFI_STATUS InitBootStruct(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR8 *command_line);
EFI_STATUS FinalizeBootStruct(const CHAR8 *command_line, KernelImageInfo *kernel);
