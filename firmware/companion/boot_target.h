// Choosing what to boot: the loader on the first FAT volume after the companion's own ESP.
#pragma once

#include "efi/device_path.h"
#include "efi/system_table.h"

struct BootTarget {
  EFI_HANDLE Volume;                    // the booter volume's handle
  EFI_DEVICE_PATH_PROTOCOL *ImagePath;  // volume path + file path of the loader (pool)
  VOID *LoadOptions;                    // UTF-16, NUL-terminated (pool), or null
  UINT32 LoadOptionsSize;               // in bytes, with the NUL
};

// The loader's path on the booter volume.
inline constexpr const CHAR16 *kDefaultLoaderPath = u"\\System\\Library\\CoreServices\\quarn.efi";

EFI_STATUS FindBootTarget(EFI_HANDLE companion_image, EFI_SYSTEM_TABLE *st, BootTarget *target);

// Installs the protocols standard firmware lacks; the loader needs them before anything else.
EFI_STATUS CompanionInstallPlatformProtocols(EFI_SYSTEM_TABLE *st);
