// The RAM disk of network and recovery boots.
#pragma once

#include "efi/load_file.h"
#include "efi/simple_file_system.h"

EFI_STATUS LoadRAMDisk(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root);
