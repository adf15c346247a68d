// LZSS decoding with the output as its own dictionary.
//
// The coder's 4096-byte ring starts as 4078 spaces, with the write position at 4078, and every output byte is
// also written to the ring. Output byte o therefore sits at ring position (4078 + o) mod 4096, and a reference
// to ring position p at output offset o copies from `dist` bytes back, dist = (r - p - 1) mod 4096 + 1 with
// r the current write position. While the copy reaches no further back than the output written so far, it is
// a plain LZ77 copy from the destination; only the first 4 KiB can reach into the initial ring, whose bytes are
// recomputed rather than kept. No ring is stored, so the decoder keeps no state between calls and the result
// depends on the input alone. The 18 positions the stream starts writing at hold no initial text and read as 0.
#include "kernel/lzss.h"

namespace {

constexpr UINTN kRingSize = 4096;
constexpr UINTN kRingMask = kRingSize - 1;
constexpr UINTN kMaxMatch = 18;
constexpr UINTN kRingStart = kRingSize - kMaxMatch;  // 4078: first write position

// The longest group of eight items, in source bytes (flag byte and eight references) and in output bytes
// including the overshoot of the wide copies below.
constexpr UINTN kGroupSource = 1 + 8 * 2;
constexpr UINTN kGroupOutput = 7 * kMaxMatch + 24;

inline UINT8 InitialRingByte(UINTN position) { return position < kRingStart ? 0x20 : 0; }

inline void Copy8(UINT8 *to, const UINT8 *from) { __builtin_memcpy(to, from, 8); }
inline void Copy16(UINT8 *to, const UINT8 *from) { __builtin_memcpy(to, from, 16); }

// For a distance below 8: the smallest multiple of it that is at least 8, the step at which 8-byte pieces of
// the repeating bytes can follow the first 8.
constexpr UINT8 kPatternStep[8] = {0, 8, 8, 9, 8, 10, 12, 14};

// A reference closer than 18 bytes, whose bytes repeat with the distance as their period: 24 bytes in 8-byte
// pieces. Each piece is formed without reading back bytes stored a moment ago where that can be avoided, since
// such reads wait for the stores.
inline void CopyNear(UINT8 *d, const UINT8 *from, UINTN distance) {
  if (distance >= 8) {
    Copy8(d, from);
    Copy8(d + 8, from + 8);
    Copy8(d + 16, from + 16);
    return;
  }
  // The first `distance` bytes at `from` repeated across 8 bytes.
  UINT64 pattern;
  __builtin_memcpy(&pattern, from, 8);
  const unsigned bits = static_cast<unsigned>(distance) * 8;
  pattern &= (UINT64{1} << bits) - 1;
  for (unsigned filled = bits; filled < 64; filled *= 2) pattern |= pattern << filled;
  __builtin_memcpy(d, &pattern, 8);
  if ((8 % distance) == 0) {  // 1, 2 and 4: every piece is the same
    __builtin_memcpy(d + 8, &pattern, 8);
    __builtin_memcpy(d + 16, &pattern, 8);
    return;
  }
  const UINTN step = kPatternStep[distance];
  Copy8(d + 8, d + 8 - step);
  Copy8(d + 16, d + 16 - step);
}

// Distance back from output offset `produced` to ring position `position`, 1 to 4096.
inline UINTN RingDistance(UINTN produced, UINTN position) {
  const UINTN write = (kRingStart + produced) & kRingMask;
  return ((write - position - 1) & kRingMask) + 1;
}

// One byte of a reference at step k, for copies that may reach into the initial ring.
inline UINT8 ReferenceByte(const UINT8 *destination, UINTN produced, UINTN distance, UINTN position, UINTN k) {
  if (produced + k >= distance) return destination[produced + k - distance];
  return InitialRingByte((position + k) & kRingMask);
}

}  // namespace

UINTN DecompressLZSS(UINT8 *destination, UINTN destinationCapacity, const UINT8 *source, UINTN sourceLength) {
  if (destination == nullptr || source == nullptr) return 0;
  const UINT8 *s = source;
  const UINT8 *const sourceEnd = source + sourceLength;
  UINT8 *d = destination;
  UINT8 *const destinationEnd = destination + destinationCapacity;

  // Whole groups of eight items while both buffers have room for the longest group: no per-item bounds checks,
  // and copies may write past the item into that room (later items overwrite it). This loop covers the first
  // 4 KiB of output, where references may reach into the initial ring; the next one the rest.
  while (static_cast<UINTN>(sourceEnd - s) >= kGroupSource &&
         static_cast<UINTN>(destinationEnd - d) >= kGroupOutput &&
         static_cast<UINTN>(d - destination) < kRingSize) {
    UINTN flags = *s++;
    if (flags == 0xFF) {  // eight literals, common in poorly compressible data
      Copy8(d, s);
      d += 8;
      s += 8;
      continue;
    }
    for (int item = 0; item < 8; ++item, flags >>= 1) {
      if (flags & 1) {
        *d++ = *s++;
        continue;
      }
      const UINTN position = s[0] | ((s[1] & 0xF0u) << 4);
      const UINTN length = (s[1] & 0x0Fu) + 3;
      s += 2;
      const UINTN produced = static_cast<UINTN>(d - destination);
      const UINTN distance = RingDistance(produced, position);
      if (distance > produced) {
        for (UINTN k = 0; k < length; ++k) d[k] = ReferenceByte(destination, produced, distance, position, k);
      } else if (distance >= 16) {
        const UINT8 *from = d - distance;
        Copy16(d, from);
        d[16] = from[16];
        d[17] = from[17];
      } else if (distance >= 8) {
        const UINT8 *from = d - distance;
        Copy8(d, from);
        Copy8(d + 8, from + 8);
        Copy8(d + 16, from + 16);
      } else {
        const UINT8 *from = d - distance;
        for (UINTN k = 0; k < length; ++k) d[k] = from[k];
      }
      d += length;
    }
  }

  // Past the first 4 KiB every reference lies within the output. Literals and references take the same steps,
  // chosen by masks instead of branches on the flag bits: a literal is a "reference" of length 1 to the source
  // byte, and both copy 18 bytes, of which the item keeps its own. Only a reference closer than 18 bytes, whose
  // bytes repeat, goes byte by byte.
  while (static_cast<UINTN>(sourceEnd - s) >= kGroupSource + 16 &&
         static_cast<UINTN>(destinationEnd - d) >= kGroupOutput) {
    UINTN flags = *s++;
    if (flags == 0xFF) {
      Copy8(d, s);
      d += 8;
      s += 8;
      continue;
    }
    for (int item = 0; item < 8; ++item, flags >>= 1) {
      const UINTN literal = 0 - (flags & 1);  // all ones for a literal
      const UINTN b1 = s[1];
      const UINTN position = s[0] | ((b1 & 0xF0u) << 4);
      const UINTN produced = static_cast<UINTN>(d - destination);
      const UINTN distance = RingDistance(produced, position) | (literal & kMaxMatch);
      const UINTN length = (((b1 & 0x0Fu) + 3) & ~literal) | (literal & 1);
      const UINT8 *from = reinterpret_cast<const UINT8 *>((reinterpret_cast<UINTN>(d - distance) & ~literal) |
                                                          (reinterpret_cast<UINTN>(s) & literal));
      s += 2 + literal;  // 1 for a literal
      if (__builtin_expect(distance >= kMaxMatch, 1)) {
        Copy16(d, from);
        d[16] = from[16];
        d[17] = from[17];
      } else {
        CopyNear(d, from, distance);
      }
      d += length;
    }
  }

  // The tail, one item at a time with every check. The loop above always stops at a group boundary.
  UINTN flags = 0;
  for (;;) {
    if (d == destinationEnd) break;
    flags >>= 1;
    if ((flags & 0x100) == 0) {
      if (s == sourceEnd) break;
      flags = *s++ | 0xFF00u;
    }
    if (flags & 1) {
      if (s == sourceEnd) break;
      *d++ = *s++;
      continue;
    }
    if (sourceEnd - s < 2) break;
    const UINTN position = s[0] | ((s[1] & 0xF0u) << 4);
    const UINTN length = (s[1] & 0x0Fu) + 3;
    s += 2;
    const UINTN produced = static_cast<UINTN>(d - destination);
    const UINTN distance = RingDistance(produced, position);
    for (UINTN k = 0; k < length; ++k) {
      if (d == destinationEnd) break;
      *d++ = ReferenceByte(destination, produced, distance, position, k);
    }
  }
  return static_cast<UINTN>(d - destination);
}
