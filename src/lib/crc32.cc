/*
 * Computes CRC-32 and CRC-32C one byte at a time, with one loop shared by both and tables built at
 * compile time.
 */
#include "lib/crc32.h"

namespace {

constexpr CrcTables BuildTables() {
  CrcTables t{};
  const UINT32 polynomials[2] = {0xEDB88320u, 0x82F63B78u};
  for (int k = 0; k < 2; k++) {
    for (UINT32 i = 0; i < 256; i++) {
      UINT32 c = i;
      // The low bit leaves first. For i = 128, seven plain shifts give 1 and the eighth step
      // leaves the polynomial itself, so entry 128 of the first table is 0xEDB88320.
      for (int bit = 0; bit < 8; bit++) c = (c & 1) ? (c >> 1) ^ polynomials[k] : c >> 1;
      t.Values[k * 256 + i] = c;
    }
  }
  return t;
}

UINT32 RunTable(const UINT32 *table, UINT32 crc, const UINT8 *p, UINTN length) {
  while (length--) crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace

// Computed by the compiler: plain constant data, no initialiser code.
constexpr CrcTables kCrcTables = BuildTables();

// Inverting `previous` undoes the inversion that ended the last call, so pieces chain to the same
// result as one pass.
UINT32 Crc32(UINT32 previous, const void *data, UINTN length) {
  if (!data) return previous;
  return ~RunTable(kCrcTables.Values, ~previous, static_cast<const UINT8 *>(data), length);
}

UINTN Crc32cInit(UINTN kind, void *seed) {
  if (kind != kChecksumCrc32c || !seed) return 0;
  UINT8 *p = static_cast<UINT8 *>(seed);
  for (int i = 0; i < 8; i++) p[i] = 0xFF;
  return 8;
}

void Crc32cUpdate(UINTN kind, const void *data, UINTN length, UINT32 *state) {
  if (kind != kChecksumCrc32c || !state || (!data && length)) return;
  *state = RunTable(kCrcTables.Values + 256, *state, static_cast<const UINT8 *>(data), length);
}
