// CRC-32 (IEEE 802.3, reflected 0xEDB88320) and CRC-32C (Castagnoli, reflected 0x82F63B78).
#pragma once

#include "efi/types.h"

// The two 256-entry tables, CRC-32 first, CRC-32C after it.
struct CrcTables {
  UINT32 Values[512];
};
extern const CrcTables kCrcTables;

// Continues a CRC-32: pass 0 to begin, or the previous result to go on over the next piece.
UINT32 Crc32(UINT32 previous, const void *data, UINTN length);

// The checksum kind of the CRC-32C interface; other kinds are not computed.
constexpr UINTN kChecksumCrc32c = 1;

// For kChecksumCrc32c fills the 8-byte seed area with 0xFF and returns 8; other kinds return 0.
UINTN Crc32cInit(UINTN kind, void *seed);
// For kChecksumCrc32c runs the table over the data from *state and stores the result back; no inversion is
// done at either end, so the caller seeds with all ones and inverts the final state itself.
void Crc32cUpdate(UINTN kind, const void *data, UINTN length, UINT32 *state);
