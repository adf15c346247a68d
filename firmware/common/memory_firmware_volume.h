// A firmware volume over files held in memory: how the companion gives standard firmware the maker's firmware
// files (the pointer picture, the "GuidList" table). Each file's bytes are its one raw section.
#pragma once

#include "efi/firmware_volume.h"
#include "efi/system_table.h"

constexpr UINTN kMemoryVolumeMaxFiles = 32;

struct MemoryFirmwareFile {
  EFI_GUID Name;
  const UINT8 *Bytes;  // kept by the caller for the rest of the boot
  UINTN Length;
};

// Adds a file (at most kMemoryVolumeMaxFiles); a second file of the same name replaces the first.
EFI_STATUS MemoryVolumeAddFile(const EFI_GUID *name, const UINT8 *bytes, UINTN length);
// Installs the volume with the dispatch marker on a new handle once it holds a file; EFI_NOT_FOUND without.
EFI_STATUS InstallMemoryFirmwareVolume(EFI_BOOT_SERVICES *bs);
