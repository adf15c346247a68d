// Resource archives: whatever the bytes, indexing, every lookup of a name in the table (plain and copied) and a
// merge with a small archive read only inside the archive's buffer.
#include "fuzz/fuzz_support.h"
#include "lib/pool.h"
#include "ui/resources/resource_archive.h"

namespace {

// Touches every byte handed out, so a length past the buffer shows as a read outside it.
void Lookup(const Archive *archive, const CHAR8 *name, BOOLEAN copy) {
  VOID *data = nullptr;
  UINT64 length = 0;
  if (ArchiveGetData(archive, name, copy, &data, &length, false) != 0) return;
  volatile UINT8 sum = 0;
  for (UINT64 i = 0; i < length; i++) sum = sum + static_cast<const UINT8 *>(data)[i];
  if (copy) FreePoolIfAny(data);
}

void LookupEveryName(const Archive *archive, const uint8_t *bytes, size_t size) {
  UINTN count = size >= 4 ? static_cast<UINTN>(bytes[2] | bytes[3] << 8) : 0;
  for (UINTN i = 0; i < count && 4 + (i + 1) * 72 <= size; i++) {
    CHAR8 name[kArchiveNameSize + 1] = {};
    __builtin_memcpy(name, bytes + 4 + i * 72, kArchiveNameSize);
    Lookup(archive, name, i & 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  simfw::ClearConsoleText();  // lookups out of bounds are reported; the transcript would grow without end
  ExactCopy copy(input, size);
  Archive *archive = nullptr;
  if (ArchiveCreateWithData(copy.data, copy.size, &archive) != 0 || !archive) return 0;
  LookupEveryName(archive, copy.data, copy.size);
  Lookup(archive, "", false);

  static uint8_t small[4 + 72 + 3] = {1, 0, 1, 0, 's', 0};
  small[4 + 64] = 4 + 72;
  small[4 + 68] = 3;
  Archive *other = nullptr, *merged = nullptr;
  // The reader ignores the header word, so its low bit chooses whether this input is merged too (a merge
  // clears a 72 KiB header area, which would dominate every run).
  if ((copy.size < 1 || (copy.data[0] & 1)) && ArchiveCreateWithData(small, sizeof small, &other) == 0 &&
      ArchiveCreateWithArchives(archive, other, &merged) == 0) {
    LookupEveryName(merged, merged->data, static_cast<size_t>(merged->size));
    Lookup(merged, "s", true);
  }
  ArchiveRelease(merged);
  ArchiveRelease(other);
  ArchiveRelease(archive);
  return 0;
}
