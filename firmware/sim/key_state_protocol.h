// simfw's key state at power-on: the machine's held keys, answered through the maker's key-state protocol.
#pragma once

#include <cstdint>
#include <vector>

#include "efi/types.h"

namespace simfw {

// Installs the key-state protocol on a fresh handle of the current machine, holding the HID modifier bits and
// the HID keyboard usages (reported as the keyboard page plus the usage; a value that already carries a page
// is kept as it is). EFI_INVALID_PARAMETER when more keys are held than the protocol keeps.
EFI_STATUS InstallHeldKeys(uint16_t modifiers, const std::vector<uint16_t> &usages);

}  // namespace simfw
