// Start-up keys, the kernel slide, the kernel command line and options, and the platform-support check.
#pragma once

#include "efi/load_file.h"
#include "efi/simple_file_system.h"

void ChooseKernelSlide();
void ReadStartupKeys();
EFI_STATUS ProcessOptions(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, const CHAR16 *load_options);
// Subtype 3, or 8 when the processor has what that kernel needs.
void SelectKernelCpuSubtype();
// EFI_SUCCESS when the board may run this system.
EFI_STATUS CheckPlatformSupport(const CHAR8 *board_id);
