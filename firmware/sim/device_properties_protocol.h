// simfw's device properties: named values per device path, and the whole store as one blob for the kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_properties.h"

namespace simfw {

// Installs the protocol on a new handle with an empty store; the store lasts until the next Reset().
// The blob (GetPropertyBuffer) is, little-endian: u32 total size, u32 version 1, u32 device count, then per
// device u32 device size, u32 property count, its device path, and per property u32 (4 + name bytes), the
// UTF-16 name with its NUL, u32 (4 + value bytes), the value. Calls are logged as "DeviceProperties.<name>".
EFI_STATUS InstallDeviceProperties();
// Adds or replaces a property, as SetProperty would. EFI_NOT_READY before InstallDeviceProperties.
EFI_STATUS PutDeviceProperty(const std::vector<uint8_t> &device_path, const std::u16string &name,
                             const std::vector<uint8_t> &value);
// A blob returned in place of the store's own (malformed or huge blobs for tests); nullopt: the store's.
void SetDevicePropertyBlob(std::optional<std::vector<uint8_t>> blob);
// The next `count` GetPropertyBuffer calls answer EFI_BUFFER_TOO_SMALL asking for `grow` more bytes each time.
void DevicePropertiesAskForMore(uint32_t count, uint32_t grow);
// The blob as GetPropertyBuffer delivers it now.
std::vector<uint8_t> DevicePropertyBlob();

}  // namespace simfw
