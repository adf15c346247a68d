// The encrypted-root configuration beside the loader.
#pragma once

#include "efi/load_file.h"
#include "efi/simple_file_system.h"

EFI_STATUS LoadKorvaneConfiguration(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, bool hibernate_resume);
