/*
 * Plants data in free RAM and stores a variable that says where it is. LeaveKeyInMemory ties the
 * steps together: it places the copies, builds a note from the key's length, checksum and the
 * returned addresses, then stores it.
 */
#include "sim/boot_note_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/settings.h"
#include "sim/crc32.h"
#include "sim/simfw.h"

namespace simfw {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kFirstPageOffset = 0x200000;  // above the arena's first pages, far below anything allocated
constexpr uint64_t kOddOffset = 0x123;

// The whole range must lie in one free descriptor; a range spanning two adjacent ones is refused.
bool IsFree(uint64_t start, uint64_t length) {
  for (const EFI_MEMORY_DESCRIPTOR &d : MemoryMap())
    if (d.Type == EfiConventionalMemory && start >= d.PhysicalStart &&
        start + length <= d.PhysicalStart + d.NumberOfPages * kPage)
      return true;
  return false;
}

}  // namespace

std::vector<uint64_t> PlaceInFreeMemory(const std::vector<std::vector<uint8_t>> &blocks) {
  std::vector<uint64_t> addresses;
  // Each call starts at the same page and allocates nothing, so a second call overwrites the first
  // one's blocks.
  uint64_t page = Config().ram_base + kFirstPageOffset;
  for (const std::vector<uint8_t> &block : blocks) {
    // A block must fit in its page after the odd offset, which leaves 4096 - 291 = 3805 bytes.
    if (block.size() > kPage - kOddOffset || !IsFree(page + kOddOffset, block.size())) {
      fprintf(stderr, "simfw: no free memory for a boot-note block at 0x%llx\n", static_cast<unsigned long long>(page));
      abort();
    }
    const uint64_t address = page + kOddOffset;
    memcpy(reinterpret_cast<void *>(address), block.data(), block.size());
    addresses.push_back(address);
    page += kPage;
  }
  return addresses;
}

std::vector<uint8_t> BootNoteBytes(uint64_t key_length, uint64_t crc, const std::vector<uint64_t> &addresses) {
  // Two addresses make a note of 16 + 16 = 32 bytes.
  std::vector<uint8_t> note(16 + 8 * addresses.size());
  memcpy(note.data(), &key_length, 8);
  memcpy(note.data() + 8, &crc, 8);
  if (!addresses.empty()) memcpy(note.data() + 16, addresses.data(), 8 * addresses.size());
  return note;
}

void PutBootNote(const std::vector<uint8_t> &note) {
  PutVariable(kOrvelBootVariableGuid, u"boot-note",
              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, note);
}

std::vector<uint64_t> LeaveKeyInMemory(const std::vector<uint8_t> &key, size_t copies) {
  std::vector<uint64_t> addresses = PlaceInFreeMemory(std::vector<std::vector<uint8_t>>(copies, key));
  PutBootNote(BootNoteBytes(key.size(), Crc32(key.data(), key.size()), addresses));
  return addresses;
}

}  // namespace simfw
