// What a running system leaves behind for an authenticated restart through memory: copies of the payload key
// somewhere in RAM, and the "boot-note" variable that names their addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simfw {

// Writes each block into free (conventional) memory near the bottom of the RAM arena, which the firmware's
// top-down page allocator reaches last, one block per page at an odd offset so that readers cannot count on
// alignment. Returns the blocks' physical addresses.
std::vector<uint64_t> PlaceInFreeMemory(const std::vector<std::vector<uint8_t>> &blocks);

// The note: u64 key length, u64 CRC-32 (upper half zero), then the addresses, each as u64.
std::vector<uint8_t> BootNoteBytes(uint64_t key_length, uint64_t crc, const std::vector<uint64_t> &addresses);

// Stores note bytes as "boot-note" in the boot variable namespace (non-volatile, boot and runtime access).
void PutBootNote(const std::vector<uint8_t> &note);

// The usual case in one call: places `copies` copies of the key and stores the note naming them with the
// key's length and CRC-32. Returns the addresses.
std::vector<uint64_t> LeaveKeyInMemory(const std::vector<uint8_t> &key, size_t copies = 1);

}  // namespace simfw
