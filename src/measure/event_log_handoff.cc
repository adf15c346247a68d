#include "measure/event_log_handoff.h"

#include "lib/checked_math.h"
#include "lib/console.h"
#include "lib/kernel_memory.h"

namespace {

constexpr UINT8 kLogIdSignature[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', 0};
// More banks than any TPM has, and a log larger than any firmware keeps, mean the record is not what it claims.
constexpr UINT32 kMaxAlgorithms = 16;
constexpr UINT64 kMaxLogLength = 16ull << 20;

struct DigestSizes {
  UINT32 Count;
  TCG_LOG_ID_EVENT_ALGORITHM_SIZE Entries[kMaxAlgorithms];
};

UINT32 Read32(const UINT8 *at) { return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<UINT32>(at[3]) << 24); }
UINT16 Read16(const UINT8 *at) { return static_cast<UINT16>(at[0] | (at[1] << 8)); }

// The first record's length, and the digest sizes its ID record names; false when it is no such record.
bool ReadLogIdRecord(const UINT8 *log, DigestSizes *sizes, UINT64 *length) {
  const UINT32 event_size = Read32(log + __builtin_offsetof(TCG_PCR_EVENT_HEADER, EventSize));
  if (Read32(log + __builtin_offsetof(TCG_PCR_EVENT_HEADER, EventType)) != EV_NO_ACTION) return false;
  if (event_size < sizeof(TCG_LOG_ID_EVENT_HEADER) || event_size > kMaxLogLength) return false;
  const UINT8 *id_event = log + sizeof(TCG_PCR_EVENT_HEADER);
  if (__builtin_memcmp(id_event, kLogIdSignature, sizeof kLogIdSignature) != 0) return false;
  const UINT32 count = Read32(id_event + __builtin_offsetof(TCG_LOG_ID_EVENT_HEADER, NumberOfAlgorithms));
  if (count == 0 || count > kMaxAlgorithms) return false;
  if (!RangeInside(sizeof(TCG_LOG_ID_EVENT_HEADER), count * sizeof(TCG_LOG_ID_EVENT_ALGORITHM_SIZE), event_size))
    return false;
  sizes->Count = count;
  for (UINT32 i = 0; i < count; i++) {
    const UINT8 *entry = id_event + sizeof(TCG_LOG_ID_EVENT_HEADER) + i * sizeof(TCG_LOG_ID_EVENT_ALGORITHM_SIZE);
    sizes->Entries[i] = {Read16(entry), Read16(entry + 2)};
  }
  *length = sizeof(TCG_PCR_EVENT_HEADER) + static_cast<UINT64>(event_size);
  return true;
}

// The length of one crypto-agile record: PCR index, type, digest count, the digests, event size, event.
bool RecordLength(const UINT8 *record, const DigestSizes &sizes, UINT64 *length) {
  const UINT32 digests = Read32(record + 8);
  if (digests == 0 || digests > kMaxAlgorithms) return false;
  UINT64 offset = 12;
  for (UINT32 i = 0; i < digests; i++) {
    const UINT16 algorithm = Read16(record + offset);
    UINT32 digest_size = 0;
    for (UINT32 j = 0; j < sizes.Count; j++)
      if (sizes.Entries[j].AlgorithmId == algorithm) digest_size = sizes.Entries[j].DigestSize;
    if (digest_size == 0) return false;
    offset += 2 + digest_size;
  }
  const UINT64 event_size = Read32(record + offset);
  if (event_size > kMaxLogLength) return false;
  *length = offset + 4 + event_size;
  return true;
}

}  // namespace

UINT64 Tcg2EventLogLength(const UINT8 *log, const UINT8 *last) {
  if (!log || !last || last < log) return 0;
  DigestSizes sizes = {};
  UINT64 first = 0;
  if (!ReadLogIdRecord(log, &sizes, &first)) return 0;
  if (last == log) return first;
  const UINT64 start = static_cast<UINT64>(last - log);
  UINT64 record = 0, total = 0;
  if (start < first || !RecordLength(last, sizes, &record) || !CheckedAdd(start, record, &total)) return 0;
  return total <= kMaxLogLength ? total : 0;
}

void HandEventLogToKernel(EFI_TCG2_PROTOCOL *tcg2, DTNode *chosen) {
  if (!tcg2 || !chosen) return;
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = false;
  EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
  if (EFI_ERROR(status) || !location) return;
  const UINT64 length = Tcg2EventLogLength(reinterpret_cast<const UINT8 *>(location), reinterpret_cast<const UINT8 *>(last));
  if (truncated || length == 0) {
    ConsolePrint("Measured boot: the TPM event log is %s; the kernel gets none\n", truncated ? "truncated" : "malformed");
    return;
  }
  UINT64 placed = length, kernel_address = 0;
  const UINT64 copy = AllocateKernelMemory(&placed, &kernel_address);
  if (!copy) return;
  __builtin_memcpy(reinterpret_cast<void *>(copy), reinterpret_cast<const void *>(location), length);
  const UINT64 where[2] = {copy, length};
  DTAddProperty(chosen, "tpm-event-log", sizeof where, where, true);
}
