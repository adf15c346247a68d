// CRC-32 over the reflected polynomial 0xEDB88320, table driven.
#include "sim/crc32.h"

namespace simfw {
namespace {

struct Table {
  uint32_t entries[256];
  constexpr Table() : entries() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      // Eight steps, one per bit of the index. Index 128 shifts down to 1 in seven steps, and the
      // eighth makes the entry 0xEDB88320.
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};

constexpr Table kTable;

}  // namespace

uint32_t Crc32(const void *data, size_t size) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  // The inversion here and at the end makes the result 0 for empty input.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; i++) crc = kTable.entries[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace simfw
