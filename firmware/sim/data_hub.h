// simfw's framework data hub: records logged by producers, walked by monotonic count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi/data_hub.h"

namespace simfw {

// Installs the protocol on a new handle with an empty log; the log lasts until the next Reset().
// GetNextRecord: a count of 0 starts at the first record; the count returned is the next record's, 0 after
// the last; EFI_NOT_FOUND for an empty log or an unknown count. Filters are accepted and never signalled.
EFI_STATUS InstallDataHub();
// Appends a record as LogData would (the header is built here). EFI_NOT_READY without InstallDataHub.
EFI_STATUS LogDataHubRecord(const EFI_GUID &data_record_guid, const EFI_GUID &producer, uint64_t record_class,
                            const std::vector<uint8_t> &data);
// The data of a platform record: 16 unused bytes, the name's size, the value's size, the UTF-16 name (with its
// NUL unless `terminate` is false) and the value.
std::vector<uint8_t> PlatformRecordData(const std::u16string &name, const std::vector<uint8_t> &value, bool terminate = true);
// LogDataHubRecord of PlatformRecordData under the maker's platform-data producer.
EFI_STATUS AddPlatformRecord(const std::u16string &name, const std::vector<uint8_t> &value);

}  // namespace simfw
