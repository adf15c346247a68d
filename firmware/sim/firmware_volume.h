// Firmware volumes: files named by GUID that firmware keeps in flash (the firmware recovery application, for one).
#pragma once

#include <cstdint>
#include <vector>

#include "efi/firmware_volume.h"

namespace simfw {

struct FirmwareFile {
  EFI_GUID name;
  std::vector<uint8_t> bytes;
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_APPLICATION;
};

// A volume on a handle of its own, with the dispatch protocol beside it unless `dispatched` is false, and the
// device path Fv(volume_name). LoadImage finds its files by the firmware-file node after that path; an image
// whose bytes begin with a registered signature (RegisterImageSignature) then starts. Null when it cannot be
// installed.
EFI_HANDLE InstallFirmwareVolume(const EFI_GUID &volume_name, const std::vector<FirmwareFile> &files, bool dispatched = true);

}  // namespace simfw
