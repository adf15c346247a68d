/*
 * Keeps an in-memory log of data records and offers it through a data hub protocol. Records arrive
 * from protocol callers through LogData or from the simulator through LogDataHubRecord; both end
 * in Append, which puts a header in front of the data. GetNextRecord walks the log by position and
 * hands out pointers into the stored records. The log is global state: InstallDataHub must succeed
 * before LogDataHubRecord accepts anything, and both a new install and a reset empty it.
 */
#include "sim/data_hub.h"

#include <cstring>
#include <memory>

#include "platform/settings.h"
#include "sim/simfw.h"

namespace simfw {
namespace {

// The record GUID of the maker's platform data.
constexpr EFI_GUID kPlatformDataRecordGuid = {0x64517CC8, 0x6561, 0x4051, {0xB0, 0x3C, 0x59, 0x64, 0xB6, 0x0F, 0x4C, 0x7A}};

struct DataHubState {
  bool installed = false;
  EFI_DATA_HUB_PROTOCOL protocol = {};
  // Each record in its own block, so that pointers handed out stay valid while the log grows.
  std::vector<std::unique_ptr<std::vector<uint8_t>>> records;
};

DataHubState gHub;

// The pointer leads into the record's own block and holds until the log is cleared by a reset or a
// new install.
EFI_DATA_RECORD_HEADER *Header(size_t index) {
  return reinterpret_cast<EFI_DATA_RECORD_HEADER *>(gHub.records[index]->data());
}

EFI_STATUS Append(const EFI_GUID &guid, const EFI_GUID &producer, uint64_t record_class, const void *data, size_t size) {
  // RecordSize is 32 bits wide and covers header and data together, so the sum has to fit.
  if (size > 0xFFFFFFFFu - sizeof(EFI_DATA_RECORD_HEADER)) return EFI_INVALID_PARAMETER;
  auto record = std::make_unique<std::vector<uint8_t>>(sizeof(EFI_DATA_RECORD_HEADER) + size);
  EFI_DATA_RECORD_HEADER header = {};
  header.Version = EFI_DATA_RECORD_HEADER_VERSION;
  header.HeaderSize = sizeof(EFI_DATA_RECORD_HEADER);
  header.RecordSize = static_cast<UINT32>(record->size());
  header.DataRecordGuid = guid;
  header.ProducerName = producer;
  header.DataRecordClass = record_class;
  header.LogTime = CurrentTime();
  // Records are appended or cleared together, never removed singly, so this count stays equal to
  // the record's 1-based position, which GetNextRecord relies on.
  header.LogMonotonicCount = gHub.records.size() + 1;
  memcpy(record->data(), &header, sizeof header);
  // The data pointer may be null when the size is 0, so the copy is skipped then.
  if (size) memcpy(record->data() + sizeof header, data, size);
  gHub.records.push_back(std::move(record));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LogData(EFI_DATA_HUB_PROTOCOL *, const EFI_GUID *guid, const EFI_GUID *producer, UINT64 record_class,
                          VOID *raw, UINT32 size) {
  EFI_STATUS status = (!guid || !producer || (!raw && size)) ? EFI_INVALID_PARAMETER
                                                              : Append(*guid, *producer, record_class, raw, size);
  LogCall("DataHub.LogData", {record_class, size}, status, guid ? GuidText(*guid) : "");
  return status;
}

// With three records, counts 0, 2 and 3 yield records 1, 2 and 3 and return counts 2, 3 and 0. A
// caller must stop at 0, since passing it back starts over. On EFI_NOT_FOUND the count is left
// unchanged.
EFI_STATUS EFIAPI GetNextRecord(EFI_DATA_HUB_PROTOCOL *, UINT64 *count, EFI_EVENT *, EFI_DATA_RECORD_HEADER **record) {
  EFI_STATUS status = EFI_SUCCESS;
  if (!count || !record) {
    status = EFI_INVALID_PARAMETER;
  } else {
    // Counts are 1-based positions in the log; 0 asks for the first.
    const uint64_t index = *count == 0 ? 0 : *count - 1;
    if (index >= gHub.records.size()) {
      status = EFI_NOT_FOUND;
    } else {
      *record = Header(index);
      *count = index + 1 < gHub.records.size() ? index + 2 : 0;
    }
  }
  LogCall("DataHub.GetNextRecord", {count ? *count : 0}, status);
  return status;
}

EFI_STATUS EFIAPI RegisterFilterDriver(EFI_DATA_HUB_PROTOCOL *, EFI_EVENT event, EFI_TPL, UINT64, const EFI_GUID *) {
  return event ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI UnregisterFilterDriver(EFI_DATA_HUB_PROTOCOL *, EFI_EVENT event) {
  return event ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

}  // namespace

EFI_STATUS InstallDataHub() {
  // The reset hook works on the global state, so one registration serves repeated installs.
  static bool hooked = false;
  if (!hooked) {
    OnReset([] {
      gHub.records.clear();
      gHub.installed = false;
    });
    hooked = true;
  }
  gHub.records.clear();
  gHub.protocol = {LogData, GetNextRecord, RegisterFilterDriver, UnregisterFilterDriver};
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = BootServices()->InstallProtocolInterface(&handle, &EFI_DATA_HUB_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                               &gHub.protocol);
  gHub.installed = !EFI_ERROR(status);
  return status;
}

EFI_STATUS LogDataHubRecord(const EFI_GUID &guid, const EFI_GUID &producer, uint64_t record_class,
                            const std::vector<uint8_t> &data) {
  if (!gHub.installed) return EFI_NOT_READY;
  return Append(guid, producer, record_class, data.data(), data.size());
}

// The sizes sit at offsets 16 and 20, and the name starts at 24. The name "ab" with its NUL takes
// 6 bytes, so with a 3-byte value the result is 33 bytes long.
std::vector<uint8_t> PlatformRecordData(const std::u16string &name, const std::vector<uint8_t> &value, bool terminate) {
  std::vector<uint8_t> data(16, 0);
  const uint32_t name_size = static_cast<uint32_t>((name.size() + (terminate ? 1 : 0)) * sizeof(char16_t));
  const uint32_t value_size = static_cast<uint32_t>(value.size());
  data.resize(data.size() + 8);
  memcpy(data.data() + 16, &name_size, 4);
  memcpy(data.data() + 20, &value_size, 4);
  // c_str() guarantees a NUL after the name, so the copy may include it when name_size counts one
  // more character.
  const uint8_t *n = reinterpret_cast<const uint8_t *>(name.c_str());
  data.insert(data.end(), n, n + name_size);
  data.insert(data.end(), value.begin(), value.end());
  return data;
}

EFI_STATUS AddPlatformRecord(const std::u16string &name, const std::vector<uint8_t> &value) {
  return LogDataHubRecord(kPlatformDataRecordGuid, kOrvelPlatformDataProducerGuid, EFI_DATA_RECORD_CLASS_DATA,
                          PlatformRecordData(name, value));
}

}  // namespace simfw
