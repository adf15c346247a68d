// The maker's image-conversion protocol on simfw: PNG files decoded by libpng.
//
// Pixels come out as blue, green, red and a fourth byte of transparency (0 opaque, 255 invisible), the order
// and sense the loader's drawing uses.
#pragma once

#include "efi/types.h"

namespace simfw {

// Installs the protocol on a fresh handle of the current machine.
EFI_STATUS InstallImageConversion();

}  // namespace simfw
