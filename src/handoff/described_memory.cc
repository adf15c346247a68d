#include "handoff/described_memory.h"

#include "lib/checked_math.h"
#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"

namespace {

constexpr UINT64 kPageSize = 4096;

}  // namespace

bool IsDescribedMemory(UINT64 start, UINT64 length) {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (!bs || length == 0 || start + length < start) return false;
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  if (bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version) != EFI_BUFFER_TOO_SMALL ||
      descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
    return false;
  // Room for a few more descriptors, should the map grow between the two calls.
  UINTN capacity = 0, slack = 0;
  if (!CheckedMultiply<UINTN>(4, descriptor_size, &slack) || !CheckedAdd<UINTN>(size, slack, &capacity)) return false;
  auto *map = static_cast<EFI_MEMORY_DESCRIPTOR *>(AllocateTrackedPool(capacity));
  if (!map) return false;
  bool covered = false;
  size = capacity;
  // Only what lies inside the buffer is read, whatever size and stride the firmware reports back.
  if (!EFI_ERROR(bs->GetMemoryMap(&size, map, &key, &descriptor_size, &version)) && size <= capacity &&
      descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    const UINT8 *first = reinterpret_cast<const UINT8 *>(map);
    UINT64 position = start;
    bool advanced = true;
    while (position < start + length && advanced) {
      advanced = false;
      for (UINTN at = 0; descriptor_size <= size - at; at += descriptor_size) {
        const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(first + at);
        const UINT64 d_end = d->PhysicalStart + d->NumberOfPages * kPageSize;
        if (d->PhysicalStart <= position && position < d_end) {
          position = d_end;
          advanced = true;
          break;
        }
      }
    }
    covered = position >= start + length;
  }
  FreeTrackedPool(map);
  return covered;
}
