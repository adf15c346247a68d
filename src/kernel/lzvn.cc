// LZVN decoding.
//
// Two loops share the work. The fast loop runs while both buffers have room for the largest instruction and
// the overshoot of its wide copies, once a match has given a previous distance and at least 8 bytes are out:
// there no instruction can run off the source or reach the output capacity, so only the match distance is
// checked, and literals and matches move in 8- and 16-byte pieces that may write past their end into that
// room. The checked step takes each instruction the fast loop leaves, one at a time, with every check in the
// order the format defines, and copies byte by byte so that it stops exactly at the capacity; after it the
// fast loop takes over again where it can. Both give the same result on the same input.
//
// The fast loop's speed is bounded by one chain: the next opcode's place depends on the current opcode's
// length. The chain is kept to two loads and an add: a 256-byte table gives each common opcode's length
// (fixed bytes plus literals), and a second table, read beside it, the rest of its layout. All common kinds
// (every kind that carries a distance, the small literal and both match-only kinds) then take the same
// branch-free steps, since the kinds follow each other unpredictably in real streams and a jump per kind costs
// more in mispredictions than the few spare operations of the shared path. A literal-only kind copies an empty
// match at the previous distance, which is why the fast loop waits for one. The large literal, whose length
// is in its operand, is the one common kind taken apart; the remaining opcodes (no operation, end, undefined)
// go to the checked step.
#include "kernel/lzvn.h"

namespace {

enum OpcodeKind : UINT8 {
  kSmallDistance,     // LLMMMDDD d: L literals, match of M at distance DDD:d
  kMediumDistance,    // 101LLMMM mmdddddd dddddddd
  kLargeDistance,     // LLMMM111 d d: 16-bit distance
  kPreviousDistance,  // LLMMM110: distance of the last match
  kSmallLiteral,      // 1110LLLL
  kLargeLiteral,      // 11100000 l: l + 16 literals
  kSmallMatch,        // 1111MMMM: match at the last distance
  kLargeMatch,        // 11110000 m: m + 16 at the last distance
  kNop,
  kEndOfStream,
  kUndefined,
};

constexpr OpcodeKind KindOf(unsigned op) {
  if (op == 0x06) return kEndOfStream;
  if (op == 0x0E || op == 0x16) return kNop;
  if (op == 0x1E || op == 0x26 || op == 0x2E || op == 0x36 || op == 0x3E) return kUndefined;
  if ((op >= 0x70 && op <= 0x7F) || (op >= 0xD0 && op <= 0xDF)) return kUndefined;
  if (op >= 0xA0 && op <= 0xBF) return kMediumDistance;
  if (op == 0xE0) return kLargeLiteral;
  if (op >= 0xE1 && op <= 0xEF) return kSmallLiteral;
  if (op == 0xF0) return kLargeMatch;
  if (op >= 0xF1) return kSmallMatch;
  if ((op & 7) == 7) return kLargeDistance;
  if ((op & 7) == 6) return kPreviousDistance;
  return kSmallDistance;
}

// How the fast loop reads a common opcode: its fixed bytes, its literal count, its match length (a base plus
// b1 AND a mask, which covers the medium kind's two low match bits and the large match's count byte), and its
// distance, taken from the 32 bits at the opcode as ((bits >> Shift) AND Mask) OR High, or, where Mask is 0, the
// previous distance (selected by the Previous mask, without a branch).
struct OpcodeLayout {
  UINT8 Fixed;
  UINT8 Literals;
  UINT8 Match;
  UINT8 MatchMask;
  UINT8 Shift;
  INT8 Previous;  // all bits set where the distance is the previous one: a mask for it
  UINT16 Mask;
  UINT16 High;
  UINT8 Padding[6];  // 16 bytes an entry
};

struct OpcodeTables {
  UINT8 Kind[256];
  // Fixed bytes plus literals of a common opcode, 0 for the opcodes the fast loop takes apart.
  UINT8 Length[256];
  OpcodeLayout Layout[256];
};

constexpr OpcodeLayout Layout(unsigned fixed, unsigned literals, unsigned match, unsigned matchMask,
                              unsigned shift, unsigned mask, unsigned high) {
  return OpcodeLayout{static_cast<UINT8>(fixed), static_cast<UINT8>(literals), static_cast<UINT8>(match),
                      static_cast<UINT8>(matchMask), static_cast<UINT8>(shift),
                      static_cast<INT8>(mask == 0 ? -1 : 0), static_cast<UINT16>(mask), static_cast<UINT16>(high), {}};
}

constexpr OpcodeTables BuildOpcodeTables() {
  OpcodeTables table{};
  for (unsigned op = 0; op < 256; ++op) {
    const OpcodeKind kind = KindOf(op);
    const unsigned lm = op >> 6, mmm = ((op >> 3) & 7) + 3;
    OpcodeLayout e = Layout(0, 0, 0, 0, 0, 0, 0);
    switch (kind) {
      case kSmallDistance:
        e = Layout(2, lm, mmm, 0, 8, 0xFF, (op & 7) << 8);
        break;
      case kMediumDistance:
        e = Layout(3, (op >> 3) & 3, ((op & 7) << 2) + 3, 3, 10, 0x3FFF, 0);
        break;
      case kLargeDistance:
        e = Layout(3, lm, mmm, 0, 8, 0xFFFF, 0);
        break;
      case kPreviousDistance:
        e = Layout(1, lm, mmm, 0, 0, 0, 0);
        break;
      case kSmallLiteral:
        e = Layout(1, op & 15, 0, 0, 0, 0, 0);
        break;
      case kSmallMatch:
        e = Layout(1, 0, op & 15, 0, 0, 0, 0);
        break;
      case kLargeMatch:
        e = Layout(2, 0, 16, 0xFF, 0, 0, 0);
        break;
      default:  // the large literal and the rare kinds
        break;
    }
    table.Kind[op] = kind;
    table.Length[op] = static_cast<UINT8>(e.Fixed + e.Literals);
    table.Layout[op] = e;
  }
  return table;
}

constexpr OpcodeTables kOpcodes = BuildOpcodeTables();

// The largest instruction: a large literal, 2 fixed bytes and 271 literals (a large match writes as much).
constexpr UINTN kLongestInstruction = 2 + 271;
constexpr UINTN kLongestOutput = 271;
// The room the fast loop keeps ahead of it: the instruction, the 8 bytes the format requires behind the last
// one, and the overshoot of the wide copies (16 bytes on the source side; on the output side the literals of
// a literal-only kind, up to 15, followed by its empty 32-byte match copy).
constexpr UINTN kSourceRoom = kLongestInstruction + 8 + 16;
constexpr UINTN kOutputRoom = kLongestOutput + 8 + 48;
// Each fast instruction moves less than this much of either buffer, so the loop can run a count of
// instructions worked out once instead of checking both positions at every one.
constexpr unsigned kStepShift = 9;
static_assert(kLongestInstruction < (1u << kStepShift) && kLongestOutput < (1u << kStepShift));

// For a match distance below 8: the smallest multiple of it that is at least 8, the step at which 8-byte
// copies of the repeating pattern can follow the first 8 bytes.
constexpr UINT8 kPatternStep[8] = {0, 8, 8, 9, 8, 10, 12, 14};

inline void Copy8(UINT8 *to, const UINT8 *from) { __builtin_memcpy(to, from, 8); }
inline void Copy16(UINT8 *to, const UINT8 *from) { __builtin_memcpy(to, from, 16); }

// The copies below may write up to 15 bytes past their length; the callers keep that much room.

// A copy of 16-byte pieces between areas at least 16 bytes apart (or not overlapping).
inline void CopyLong(UINT8 *to, const UINT8 *from, UINTN length) {
  UINTN k = 0;
#pragma clang loop unroll(disable)
  do {
    Copy16(to + k, from + k);
    k += 16;
  } while (k < length);
}

// A match at a distance of at least 8. Its first 32 bytes go in 8-byte pieces whatever its length: most
// matches are shorter, and pieces of 8 more often lie within one earlier store, from which the processor can
// forward them, than pieces of 16 do.
inline void CopyMatch(UINT8 *d, const UINT8 *from, UINTN distance, UINTN length) {
  Copy8(d, from);
  Copy8(d + 8, from + 8);
  Copy8(d + 16, from + 16);
  Copy8(d + 24, from + 24);
  if (__builtin_expect(length <= 32, 1)) return;
  if (distance >= 16) {
    CopyLong(d + 32, from + 32, length - 32);
    return;
  }
  for (UINTN k = 32; k < length; k += 8) Copy8(d + k, from + k);
}

// A match closer than 8 bytes: the bytes repeat with the distance as their period. Each piece is formed
// without reading back bytes stored a moment ago where that can be avoided, since such reads wait for the
// stores.
inline void CopyMatchNear(UINT8 *d, UINTN distance, UINTN length) {
  const UINT8 *from = d - distance;
  // The first `distance` bytes at `from` repeated across 8 bytes.
  UINT64 pattern;
  __builtin_memcpy(&pattern, from, 8);
  const unsigned bits = static_cast<unsigned>(distance) * 8;
  pattern &= (UINT64{1} << bits) - 1;
  for (unsigned filled = bits; filled < 64; filled *= 2) pattern |= pattern << filled;
  if ((8 % distance) == 0) {  // 1, 2 and 4: every piece is the same
    UINTN k = 0;
    do {
      __builtin_memcpy(d + k, &pattern, 8);
      k += 8;
    } while (k < length);
    return;
  }
  __builtin_memcpy(d, &pattern, 8);
  const UINTN step = kPatternStep[distance];
  for (UINTN k = 8; k < length; k += 8) Copy8(d + k, d + k - step);
}

// One instruction as the format defines it, for the checked step.
struct Instruction {
  UINTN Fixed;     // opcode and operand bytes
  UINTN Literals;  // L
  UINTN Match;     // M, 0 for none
  UINTN Distance;  // D, the previous distance where the kind says so
  bool SetsDistance;
};

// Reads the operands at s; s lies at least 8 bytes before the source end, so s[1] and s[2] exist.
inline void DecodeInstruction(UINT8 kind, const UINT8 *s, UINTN previous, Instruction *out) {
  const unsigned op = s[0];
  *out = Instruction{1, 0, 0, previous, false};
  switch (kind) {
    case kSmallDistance:
      *out = Instruction{2, op >> 6, ((op >> 3) & 7) + 3, ((op & 7u) << 8) | s[1], true};
      break;
    case kMediumDistance:
      *out = Instruction{3, (op >> 3) & 3, (((op & 7u) << 2) | (s[1] & 3u)) + 3,
                         (s[1] >> 2) | (static_cast<UINTN>(s[2]) << 6), true};
      break;
    case kLargeDistance:
      *out = Instruction{3, op >> 6, ((op >> 3) & 7) + 3, s[1] | (static_cast<UINTN>(s[2]) << 8), true};
      break;
    case kPreviousDistance:
      *out = Instruction{1, op >> 6, ((op >> 3) & 7) + 3, previous, true};
      break;
    case kSmallLiteral:
      out->Literals = op & 0x0F;
      break;
    case kLargeLiteral:
      *out = Instruction{2, s[1] + 16u, 0, previous, false};
      break;
    case kSmallMatch:
      out->Match = op & 0x0F;
      break;
    case kLargeMatch:
      *out = Instruction{2, 0, s[1] + 16u, previous, false};
      break;
    default:  // no operation
      break;
  }
}

}  // namespace

// Aligned so that its loops sit where the compiler placed them within the 64-byte lines the processor fetches
// code in, wherever the linker puts it: moved by 16 bytes, the large-literal copy loop straddles two lines
// and an already compressed input expands a sixth slower.
__attribute__((aligned(64))) UINTN DecompressLZVN(UINT8 *destination, UINTN destinationCapacity,
                                                  const UINT8 *source, UINTN sourceLength) {
  if (destination == nullptr || source == nullptr) return 0;
  if (destinationCapacity < 8 || sourceLength < 8) return 0;

  const UINT8 *s = source;
  const UINT8 *const sourceEnd = source + sourceLength;
  UINT8 *d = destination;
  UINT8 *const destinationEnd = destination + destinationCapacity;
  // Once set, the previous distance lies between 1 and the bytes produced: every kind that sets it has a
  // match, which is checked.
  UINTN previous = 0;

  // The fast loop runs while s < sourceFast and d < destinationFast.
  const UINT8 *const sourceFast = sourceLength > kSourceRoom ? sourceEnd - kSourceRoom : source;
  UINT8 *const destinationFast = destinationCapacity > kOutputRoom ? destinationEnd - kOutputRoom : destination;

  for (;;) {
    while (previous != 0 && static_cast<UINTN>(d - destination) >= 8 && s < sourceFast && d < destinationFast) {
      const UINTN sourceLeft = static_cast<UINTN>(sourceFast - s);
      const UINTN outputLeft = static_cast<UINTN>(destinationFast - d);
      UINTN steps = (sourceLeft < outputLeft ? sourceLeft : outputLeft) >> kStepShift;
      if (steps == 0) break;
      do {
        const unsigned op = s[0];
        const UINTN length = kOpcodes.Length[op];
        UINT32 bits;
        __builtin_memcpy(&bits, s, 4);
        const UINTN b1 = (bits >> 8) & 0xFF;
        if (__builtin_expect(length == 0, 0)) {
          if (op != 0xE0) goto checked;
          const UINTN literals = b1 + 16;
          CopyLong(d, s + 2, literals);
          s += 2 + literals;
          d += literals;
          continue;
        }
        const OpcodeLayout &e = kOpcodes.Layout[op];
        const UINTN match = e.Match + (b1 & e.MatchMask);
        const UINTN mask = e.Mask;
        const UINTN coded = ((bits >> e.Shift) & mask) | e.High;
        const UINTN distance = coded | (previous & static_cast<UINTN>(static_cast<INTN>(e.Previous)));
        // Literals first: one 16-byte piece covers them all.
        Copy16(d, s + e.Fixed);
        s += length;
        d += e.Literals;
        // A reach before the output's start is refused, and so is distance 0, which would copy bytes not yet
        // written. One unsigned comparison passes the common case, a distance from 8 up to the bytes produced
        // (at least 8 in this loop); the rare near distances and the errors are told apart after it. (A
        // literal-only kind passes with the previous distance, which has been checked.)
        const UINTN produced = static_cast<UINTN>(d - destination);
        if (__builtin_expect(distance - 8 <= produced - 8, 1)) {
          CopyMatch(d, d - distance, distance, match);
        } else {
          if (distance == 0 || distance > produced) return 0;
          CopyMatchNear(d, distance, match);
        }
        previous = distance;
        d += match;
      } while (--steps);
    }

  checked:
    // One instruction with every check. Here s lies at least 8 bytes before the source end and d before the
    // capacity.
    const UINT8 kind = kOpcodes.Kind[*s];
    if (kind == kEndOfStream) return static_cast<UINTN>(d - destination);
    if (kind == kUndefined) return 0;
    Instruction in;
    DecodeInstruction(kind, s, previous, &in);
    const UINTN room = static_cast<UINTN>(sourceEnd - s) - 8;
    if (in.Fixed > room || in.Literals > room - in.Fixed) return 0;
    const UINT8 *literal = s + in.Fixed;
    s = literal + in.Literals;
    for (UINTN k = 0; k < in.Literals; ++k) {
      *d++ = literal[k];
      if (d == destinationEnd) return destinationCapacity;
    }
    if (in.SetsDistance) previous = in.Distance;
    if (in.Match == 0) continue;
    if (previous == 0 || previous > static_cast<UINTN>(d - destination)) return 0;
    for (UINTN k = 0; k < in.Match; ++k) {
      *d = d[-static_cast<INTN>(previous)];
      ++d;
      if (d == destinationEnd) return destinationCapacity;
    }
  }
}
