// Choosing what to boot: the loader on the first FAT volume after the companion's own ESP.
#pragma once

#include "efi/device_path.h"
#include "efi/system_table.h"

struct BootTarget {
  EFI_HANDLE Volume;                    // the booter volume's handle
  EFI_DEVICE_PATH_PROTOCOL *ImagePath;  // volume path + file path of the loader (pool)
};

// The loader's path on the booter volume.
inline constexpr const CHAR16 *kDefaultLoaderPath = u"\\System\\Library\\CoreServices\\quarn.efi";
// Its path on a network boot server.
inline constexpr const CHAR16 *kDefaultNetworkLoaderPath = u"\\quarn.efi";

// The volume on the ESP's disk with that GPT partition number, or (partition 0) the first one after the ESP that
// holds the loader at path.
EFI_STATUS FindBootTarget(EFI_HANDLE companion_image, EFI_SYSTEM_TABLE *st, UINT32 partition, const CHAR16 *path,
                          BootTarget *target);

// `volume_path` (without its end node) followed by one file-path node holding `file`, in pool memory.
EFI_STATUS AppendFilePath(EFI_SYSTEM_TABLE *st, const EFI_DEVICE_PATH_PROTOCOL *volume_path, const CHAR16 *file,
                          EFI_DEVICE_PATH_PROTOCOL **out);
