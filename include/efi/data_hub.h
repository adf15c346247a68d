// The framework data hub: a log of typed records that producers post and consumers walk.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID EFI_DATA_HUB_PROTOCOL_GUID = {0xAE80D021, 0x618E, 0x11D4, {0xBC, 0xD7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

constexpr UINT64 EFI_DATA_RECORD_CLASS_DEBUG = 0x0000000000000001ull;
constexpr UINT64 EFI_DATA_RECORD_CLASS_ERROR = 0x0000000000000002ull;
constexpr UINT64 EFI_DATA_RECORD_CLASS_DATA = 0x0000000000000004ull;
constexpr UINT64 EFI_DATA_RECORD_CLASS_PROGRESS_CODE = 0x0000000000000008ull;

constexpr UINT16 EFI_DATA_RECORD_HEADER_VERSION = 0x0100;

// Every record starts with this header; RecordSize counts the header and the data after it.
struct EFI_DATA_RECORD_HEADER {
  UINT16 Version;
  UINT16 HeaderSize;
  UINT32 RecordSize;
  EFI_GUID DataRecordGuid;
  EFI_GUID ProducerName;
  UINT64 DataRecordClass;
  EFI_TIME LogTime;
  UINT64 LogMonotonicCount;
};
static_assert(offsetof(EFI_DATA_RECORD_HEADER, RecordSize) == 4);
static_assert(offsetof(EFI_DATA_RECORD_HEADER, DataRecordGuid) == 8);
static_assert(offsetof(EFI_DATA_RECORD_HEADER, ProducerName) == 24);
static_assert(offsetof(EFI_DATA_RECORD_HEADER, DataRecordClass) == 40);
static_assert(offsetof(EFI_DATA_RECORD_HEADER, LogTime) == 48);
static_assert(offsetof(EFI_DATA_RECORD_HEADER, LogMonotonicCount) == 64);
static_assert(sizeof(EFI_DATA_RECORD_HEADER) == 72);

struct EFI_DATA_HUB_PROTOCOL {
  EFI_STATUS(EFIAPI *LogData)(EFI_DATA_HUB_PROTOCOL *This, const EFI_GUID *DataRecordGuid, const EFI_GUID *ProducerName, UINT64 DataRecordClass, VOID *RawData, UINT32 RawDataSize);
  // *MonotonicCount 0 starts at the first record; it comes back 0 after the last. FilterDriver is optional.
  EFI_STATUS(EFIAPI *GetNextRecord)(EFI_DATA_HUB_PROTOCOL *This, UINT64 *MonotonicCount, EFI_EVENT *FilterDriver, EFI_DATA_RECORD_HEADER **Record);
  // FilterDataRecordGuid is optional.
  EFI_STATUS(EFIAPI *RegisterFilterDriver)(EFI_DATA_HUB_PROTOCOL *This, EFI_EVENT FilterEvent, EFI_TPL FilterTpl, UINT64 FilterClass, const EFI_GUID *FilterDataRecordGuid);
  EFI_STATUS(EFIAPI *UnregisterFilterDriver)(EFI_DATA_HUB_PROTOCOL *This, EFI_EVENT FilterEvent);
};
static_assert(offsetof(EFI_DATA_HUB_PROTOCOL, GetNextRecord) == 8);
static_assert(sizeof(EFI_DATA_HUB_PROTOCOL) == 32);
