// The LZVN decoder as the loader had it before its fast loop was reworked, kept unchanged apart from its name
// as the reference the present decoder is checked against byte for byte.
//
// Two loops share the work. The first runs while both buffers have room for the largest instruction and the
// overshoot of its wide copies: there no instruction can run off the source or reach the output capacity, so
// only the match distance is checked, and literals and matches move in 8- or 16-byte pieces. Its dispatch is
// one lookup in a 256-entry table that gives every common opcode's layout, after which all common kinds take
// the same branch-free steps: the kinds follow each other unpredictably in real streams, and a jump per kind
// costs more in mispredictions than the few spare operations of the shared path. The second loop runs the
// last few hundred bytes one instruction at a time with every check in the order the format defines, and
// copies byte by byte so that it stops exactly at the capacity. Both give the same result on the same input.
#include "unit/kernel/lzvn_reference_decoder.h"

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

struct OpcodeTable {
  UINT8 Kind[256];
};

constexpr OpcodeTable BuildOpcodeTable() {
  OpcodeTable table{};
  for (unsigned op = 0; op < 256; ++op) table.Kind[op] = KindOf(op);
  return table;
}

constexpr OpcodeTable kOpcodes = BuildOpcodeTable();

// How the first loop reads an opcode: its fixed bytes, its literal and match counts (a base plus b1 AND a
// mask, which covers the medium kind's two low match bits and the large kinds' count byte), and its distance,
// taken from the 32 bits at the opcode as ((bits >> Shift) AND Mask) OR High, or the previous distance.
// Rare marks the kinds taken apart: no operation, end and undefined.
struct OpcodeLayout {
  UINT16 Mask;
  UINT16 High;
  UINT8 Fixed;
  UINT8 Literals;
  UINT8 LiteralMask;
  UINT8 Match;
  UINT8 MatchMask;
  UINT8 Shift;
  UINT8 Previous;
  UINT8 Rare;
};

struct LayoutTable {
  OpcodeLayout Entry[256];
};

constexpr OpcodeLayout Layout(unsigned fixed, unsigned literals, unsigned literalMask, unsigned match,
                              unsigned matchMask, unsigned shift, unsigned mask, unsigned high, bool previous) {
  return OpcodeLayout{static_cast<UINT16>(mask),       static_cast<UINT16>(high),  static_cast<UINT8>(fixed),
                      static_cast<UINT8>(literals),    static_cast<UINT8>(literalMask), static_cast<UINT8>(match),
                      static_cast<UINT8>(matchMask),   static_cast<UINT8>(shift),  static_cast<UINT8>(previous),
                      0};
}

constexpr LayoutTable BuildLayoutTable() {
  LayoutTable table{};
  for (unsigned op = 0; op < 256; ++op) {
    OpcodeLayout &e = table.Entry[op];
    const unsigned lm = op >> 6, mmm = ((op >> 3) & 7) + 3;
    switch (KindOf(op)) {
      case kSmallDistance:
        e = Layout(2, lm, 0, mmm, 0, 8, 0xFF, (op & 7) << 8, false);
        break;
      case kMediumDistance:
        e = Layout(3, (op >> 3) & 3, 0, ((op & 7) << 2) + 3, 3, 10, 0x3FFF, 0, false);
        break;
      case kLargeDistance:
        e = Layout(3, lm, 0, mmm, 0, 8, 0xFFFF, 0, false);
        break;
      case kPreviousDistance:
        e = Layout(1, lm, 0, mmm, 0, 0, 0, 0, true);
        break;
      case kSmallLiteral:
        e = Layout(1, op & 15, 0, 0, 0, 0, 0, 0, true);
        break;
      case kLargeLiteral:
        e = Layout(2, 16, 0xFF, 0, 0, 0, 0, 0, true);
        break;
      case kSmallMatch:
        e = Layout(1, 0, 0, op & 15, 0, 0, 0, 0, true);
        break;
      case kLargeMatch:
        e = Layout(2, 0, 0, 16, 0xFF, 0, 0, 0, true);
        break;
      default:
        e = Layout(1, 0, 0, 0, 0, 0, 0, 0, true);
        e.Rare = 1;
        break;
    }
  }
  return table;
}

constexpr LayoutTable kLayouts = BuildLayoutTable();

// The largest instruction: a large literal, 2 fixed bytes and 271 literals (a large match writes as much).
constexpr UINTN kLongestInstruction = 2 + 271;
constexpr UINTN kLongestOutput = 271;
// The room the first loop keeps ahead of it: the instruction, the 8 bytes the format requires behind the last
// one, and up to 15 bytes of overshoot by the wide copies.
constexpr UINTN kSourceRoom = kLongestInstruction + 8 + 16;
constexpr UINTN kOutputRoom = kLongestOutput + 8 + 16;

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

// A match closer than 16 bytes: the bytes repeat with the distance as their period. Each piece is formed
// without reading back bytes stored a moment ago where that can be avoided, since such reads wait for the
// stores.
inline void CopyMatchNear(UINT8 *d, UINTN distance, UINTN length) {
  const UINT8 *from = d - distance;
  if (distance >= 8) {
    UINTN k = 0;
    do {
      Copy8(d + k, from + k);
      k += 8;
    } while (k < length);
    return;
  }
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

// One instruction as the format defines it, for the checked loop.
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

UINTN ReferenceDecompressLZVN(UINT8 *destination, UINTN destinationCapacity, const UINT8 *source, UINTN sourceLength) {
  if (destination == nullptr || source == nullptr) return 0;
  if (destinationCapacity < 8 || sourceLength < 8) return 0;

  const UINT8 *s = source;
  const UINT8 *const sourceEnd = source + sourceLength;
  UINT8 *d = destination;
  UINT8 *const destinationEnd = destination + destinationCapacity;
  UINTN previous = 0;

  // The first loop runs while s < sourceFast and d < destinationFast.
  const UINT8 *const sourceFast = sourceLength > kSourceRoom ? sourceEnd - kSourceRoom : source;
  UINT8 *const destinationFast = destinationCapacity > kOutputRoom ? destinationEnd - kOutputRoom : destination;

  while (s < sourceFast && d < destinationFast) {
    const unsigned op = s[0];
    const OpcodeLayout layout = kLayouts.Entry[op];
    if (__builtin_expect(layout.Rare, 0)) {
      if (kOpcodes.Kind[op] != kNop) break;  // the checked loop ends or refuses the stream
      s += 1;
      continue;
    }
    UINT32 bits;
    __builtin_memcpy(&bits, s, 4);
    const UINTN b1 = s[1];
    const UINTN literals = layout.Literals + (b1 & layout.LiteralMask);
    const UINTN match = layout.Match + (b1 & layout.MatchMask);
    const UINTN coded = ((bits >> layout.Shift) & layout.Mask) | layout.High;
    const UINTN distance = layout.Previous ? previous : coded;
    // Literals first: one 16-byte piece covers all but the large literal.
    const UINT8 *literal = s + layout.Fixed;
    Copy16(d, literal);
    if (__builtin_expect(literals > 16, 0)) CopyLong(d + 16, literal + 16, literals - 16);
    s = literal + literals;
    d += literals;
    // The literal kinds have match 0; they copy an empty match from the source, which no recent store
    // overlaps, through the same steps, writing only into the room. Masks rather than conditions keep the
    // compiler from branching on the kind.
    const UINTN isMatch = 0 - static_cast<UINTN>(match != 0);
    // Distance 0 would copy bytes not yet written; both it and a reach before the output's start are refused.
    // (A literal kind has produced at least one byte here, so its masked 0 passes.)
    if (((distance - 1) & isMatch) >= static_cast<UINTN>(d - destination)) return 0;
    previous = distance;
    const UINT8 *from = reinterpret_cast<const UINT8 *>(
        (reinterpret_cast<UINTN>(d - distance) & isMatch) | (reinterpret_cast<UINTN>(s) & ~isMatch));
    if (__builtin_expect((distance | ~isMatch) >= 16, 1)) {
      Copy16(d, from);
      if (match > 16) CopyLong(d + 16, from + 16, match - 16);
    } else {
      CopyMatchNear(d, distance, match);
    }
    d += match;
  }

  // The checked loop. Here s lies at least 8 bytes before the source end and d before the capacity.
  for (;;) {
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
