// simfw's SMC: the SMC I/O protocol over a store of four-character keys and their values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/smc_io.h"

namespace simfw {

using SmcValues = std::map<std::string, std::vector<uint8_t>>;

// Installs the protocol on a new handle with the store holding `values` (keys other than four characters are
// refused with EFI_INVALID_PARAMETER, and nothing is installed). The store lasts until the next Reset().
//
// Reads: EFI_NOT_FOUND for an unknown key, EFI_BUFFER_TOO_SMALL when Size is below the key's size,
// EFI_BAD_BUFFER_SIZE when it is above. Writes create a key of that size, or replace a key's value of the same
// size (EFI_BAD_BUFFER_SIZE otherwise). A null buffer or a zero size is EFI_INVALID_PARAMETER. Every call is
// logged as "SmcIo.SmcReadValue" or "SmcIo.SmcWriteValue" (key, size) with the key's text.
EFI_STATUS InstallSmcIo(const SmcValues &values);

// The store as the machine holds it now; false when the key is absent.
bool SmcValue(const std::string &key, std::vector<uint8_t> *value = nullptr);
void SetSmcValue(const std::string &key, const std::vector<uint8_t> &value);
// The next `count` reads of the key fail with the status.
void FailSmcRead(const std::string &key, EFI_STATUS status = EFI_DEVICE_ERROR, uint32_t count = 1);

}  // namespace simfw
