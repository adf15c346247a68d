// Finding, reading and expanding the kernel cache, and placing the kernel.
#pragma once

#include "efi/load_file.h"
#include "efi/simple_file_system.h"
#include "kernel/kernel_image.h"

EFI_STATUS LoadKernelCache(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, KernelImageInfo *kernel);
