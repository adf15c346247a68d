#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/lzvn.h"
#include "lzcodec/lzvn_encode.h"
#include "unit/kernel/lzvn_reference_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Kind { Small, Medium, Large, Previous, SmallLiteral, LargeLiteral, SmallMatch, LargeMatch, Nop, End, Undefined };

Kind KindOf(unsigned op) {
  if (op == 0x06) return Kind::End;
  if (op == 0x0E || op == 0x16) return Kind::Nop;
  if (op == 0x1E || op == 0x26 || op == 0x2E || op == 0x36 || op == 0x3E || (op >= 0x70 && op <= 0x7F) ||
      (op >= 0xD0 && op <= 0xDF))
    return Kind::Undefined;
  if (op >= 0xA0 && op <= 0xBF) return Kind::Medium;
  if (op == 0xE0) return Kind::LargeLiteral;
  if (op > 0xE0 && op < 0xF0) return Kind::SmallLiteral;
  if (op == 0xF0) return Kind::LargeMatch;
  if (op > 0xF0) return Kind::SmallMatch;
  if ((op & 7) == 7) return Kind::Large;
  if ((op & 7) == 6) return Kind::Previous;
  return Kind::Small;
}

struct Instruction {
  Kind K;
  size_t Fixed, Literals, Match, Distance;  // Distance 0: the previous one
};

// s must lie 8 bytes before the end, so the two operand bytes exist.
Instruction Parse(const Bytes &src, size_t s) {
  const unsigned op = src[s], b1 = src[s + 1], b2 = src[s + 2];
  switch (KindOf(op)) {
    case Kind::Small: return {Kind::Small, 2, op >> 6, ((op >> 3) & 7) + 3, ((op & 7u) << 8) | b1};
    case Kind::Medium:
      return {Kind::Medium, 3, (op >> 3) & 3, (((op & 7u) << 2) | (b1 & 3)) + 3, (b1 >> 2) | (b2 << 6)};
    case Kind::Large: return {Kind::Large, 3, op >> 6, ((op >> 3) & 7) + 3, b1 | (b2 << 8)};
    case Kind::Previous: return {Kind::Previous, 1, op >> 6, ((op >> 3) & 7) + 3, 0};
    case Kind::SmallLiteral: return {Kind::SmallLiteral, 1, op & 15u, 0, 0};
    case Kind::LargeLiteral: return {Kind::LargeLiteral, 2, b1 + 16u, 0, 0};
    case Kind::SmallMatch: return {Kind::SmallMatch, 1, 0, op & 15u, 0};
    case Kind::LargeMatch: return {Kind::LargeMatch, 2, 0, b1 + 16u, 0};
    case Kind::Nop: return {Kind::Nop, 1, 0, 0, 0};
    case Kind::End: return {Kind::End, 1, 0, 0, 0};
    default: return {Kind::Undefined, 1, 0, 0, 0};
  }
}

bool CarriesDistance(Kind k) { return k == Kind::Small || k == Kind::Medium || k == Kind::Large; }

// The format as written, one instruction and one byte at a time: the reference for the decoder's fast paths.
// A match at distance 0 (before any distance was given) is refused like one reaching before the output.
size_t ReferenceDecode(const Bytes &src, size_t capacity, Bytes *out) {
  out->clear();
  if (capacity < 8 || src.size() < 8) return 0;
  size_t s = 0, previous = 0;
  for (;;) {
    const Instruction in = Parse(src, s);
    if (in.K == Kind::End) return out->size();
    if (in.K == Kind::Undefined) return 0;
    if (s + in.Fixed + in.Literals > src.size() - 8) return 0;
    for (size_t k = 0; k < in.Literals; ++k) {
      out->push_back(src[s + in.Fixed + k]);
      if (out->size() == capacity) return capacity;
    }
    s += in.Fixed + in.Literals;
    if (CarriesDistance(in.K)) previous = in.Distance;
    if (in.Match == 0) continue;
    if (previous == 0 || previous > out->size()) return 0;
    for (size_t k = 0; k < in.Match; ++k) {
      out->push_back((*out)[out->size() - previous]);
      if (out->size() == capacity) return capacity;
    }
  }
}

struct Result {
  size_t Count;
  Bytes Out;  // the first Count bytes
};

// Decodes from a source buffer of exactly its length into one of exactly `capacity` bytes, so that
// AddressSanitizer reports any access past either.
Result Decode(const Bytes &src, size_t capacity) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[std::max<size_t>(src.size(), 1)]);
  std::copy(src.begin(), src.end(), in.get());
  std::unique_ptr<uint8_t[]> out(new uint8_t[std::max<size_t>(capacity, 1)]);
  const size_t n = DecompressLZVN(out.get(), capacity, in.get(), src.size());
  EXPECT_LE(n, capacity);
  return {n, Bytes(out.get(), out.get() + std::min(n, capacity))};
}

// The same stream and capacity through the reference decoder, in buffers of exactly their size as well.
Result ReferenceResult(const Bytes &src, size_t capacity) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[std::max<size_t>(src.size(), 1)]);
  std::copy(src.begin(), src.end(), in.get());
  std::unique_ptr<uint8_t[]> out(new uint8_t[std::max<size_t>(capacity, 1)]);
  const size_t n = ReferenceDecompressLZVN(out.get(), capacity, in.get(), src.size());
  return {n, Bytes(out.get(), out.get() + std::min(n, capacity))};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The end-of-stream opcode and its 7 padding bytes.
const Bytes kEnd = {0x06, 0, 0, 0, 0, 0, 0, 0};

Bytes Str(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// n literal bytes as large literal instructions (271 at most each), and the bytes themselves.
Bytes LargeLiterals(const Bytes &data) {
  Bytes b;
  for (size_t i = 0; i < data.size();) {
    const size_t k = std::min<size_t>(271, data.size() - i);
    EXPECT_GE(k, 16u);
    b.push_back(0xE0);
    b.push_back(static_cast<uint8_t>(k - 16));
    b.insert(b.end(), data.begin() + i, data.begin() + i + k);
    i += k;
  }
  return b;
}

// Output of `prefix` followed by a copy of `length` bytes from `distance` back, byte by byte.
Bytes WithMatch(Bytes prefix, size_t distance, size_t length) {
  for (size_t k = 0; k < length; ++k) prefix.push_back(prefix[prefix.size() - distance]);
  return prefix;
}

Bytes Mixed(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const unsigned kind = rng() % 5, length = 1 + rng() % 400;
    const size_t start = b.size();
    for (unsigned k = 0; k < length; ++k) {
      if (kind == 0) b.push_back(0);
      if (kind == 1) b.push_back(static_cast<uint8_t>("\x90\x48\x89\xE5\x0F\x1F\x44"[k % (1 + length % 7)]));
      if (kind == 2) b.push_back(static_cast<uint8_t>(rng()));
      if (kind == 3) b.push_back(static_cast<uint8_t>("call _start ; mov rax, [rbp-8]\n"[k % 31]));
      // An earlier piece again, from near or far back.
      if (kind == 4 && start > 0) b.push_back(b[(start - 1 - (length * 97) % start + k) % start]);
    }
  }
  b.resize(n);
  return b;
}

Bytes RealBinary(size_t limit) {
  std::ifstream in("/usr/bin/qemu-system-x86_64", std::ios::binary);
  Bytes b(std::istreambuf_iterator<char>(in), {});
  if (b.size() > limit) b.resize(limit);
  return b;
}

// One stream of each instruction kind, assembled by hand.
TEST(Lzvn, EachInstructionKind) {
  const Bytes r300 = Random(300, 1), r20000 = Random(20000, 2), r1100 = Random(1100, 3);
  struct Row {
    const char *Name;
    Bytes Stream;
    Bytes Expected;
  };
  const Row rows[] = {
      {"small literal", Cat({{0xE3, 'a', 'b', 'c'}, kEnd}), Str("abc")},
      {"large literal", Cat({LargeLiterals(r300), kEnd}), r300},
      {"small distance 1 after a literal repeats it", Cat({{0x50, 0x01, 'x'}, kEnd}), Str("xxxxxx")},
      {"small distance with its high bits in the opcode", Cat({LargeLiterals(r300), {0x39, 0x05}, kEnd}),
       WithMatch(r300, 0x105, 10)},
      {"small distance carrying three literals", Cat({{0xE2, 'a', 'b', 0xC8, 0x02, 'c', 'd', 'e'}, kEnd}),
       WithMatch(Str("abcde"), 2, 4)},
      {"medium distance", Cat({{0xE4, 'a', 'b', 'c', 'd', 0xA4, 0x11, 0x00}, kEnd}), WithMatch(Str("abcd"), 4, 20)},
      // L = 2, M = 34 (m = 31), distance 1000: b1 = (1000 & 63) << 2 | 3, b2 = 1000 >> 6.
      {"medium distance, longest match, with literals", Cat({LargeLiterals(r1100), {0xB7, 0xA3, 0x0F, 'y', 'z'}, kEnd}),
       WithMatch(Cat({r1100, Str("yz")}), 1000, 34)},
      {"large distance", Cat({LargeLiterals(r20000), {0x3F, 20000 & 0xFF, 20000 >> 8}, kEnd}),
       WithMatch(r20000, 20000, 10)},
      {"large distance carrying a literal", Cat({LargeLiterals(r300), {0x47, 0x2C, 0x01, '!'}, kEnd}),
       WithMatch(Cat({r300, Str("!")}), 300, 3)},
      {"previous distance", Cat({{0xE2, 'a', 'b', 0x00, 0x02, 0x46, 'z'}, kEnd}),
       WithMatch(Cat({WithMatch(Str("ab"), 2, 3), Str("z")}), 2, 3)},
      {"small match at the previous distance", Cat({{0xE2, 'a', 'b', 0x00, 0x02, 0xF5}, kEnd}),
       WithMatch(Str("ab"), 2, 8)},
      {"large match at the previous distance", Cat({LargeLiterals(r300), {0x3F, 0x2C, 0x01, 0xF0, 0xFF}, kEnd}),
       WithMatch(r300, 300, 10 + 271)},
      {"no operations", Cat({{0x0E, 0xE1, 'a', 0x16, 0xE1, 'b', 0x0E}, kEnd}), Str("ab")},
      {"end at once", kEnd, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.Name);
    const Result r = Decode(row.Stream, row.Expected.size() + 64);
    EXPECT_EQ(r.Count, row.Expected.size());
    EXPECT_EQ(r.Out, row.Expected);
    Bytes reference;
    EXPECT_EQ(ReferenceDecode(row.Stream, row.Expected.size() + 64, &reference), row.Expected.size());
    const Result before = ReferenceResult(row.Stream, row.Expected.size() + 64);
    EXPECT_EQ(before.Count, r.Count);
    EXPECT_EQ(before.Out, r.Out);
  }
}

TEST(Lzvn, MalformedStreamsGiveZero) {
  struct Row {
    const char *Name;
    Bytes Stream;
  };
  std::vector<Row> rows = {
      {"end marker without its padding", {0xE3, 'a', 'b', 'c', 0x06}},
      {"padding one byte short", Cat({{0xE3, 'a', 'b', 'c', 0x06}, Bytes(6, 0)})},
      {"literals running into the last 8 bytes", {0xE7, 1, 2, 3, 4, 5, 6, 7, 0x06, 0, 0, 0}},
      {"distance beyond the output", Cat({{0x00, 0x02, 0xE1, 'a'}, kEnd})},
      {"distance beyond the output after literals", Cat({{0xE1, 'a', 0x40, 0x03, 'b'}, kEnd})},
      {"large distance beyond the output", Cat({{0xE3, 'a', 'b', 'c', 0x3F, 0x04, 0x00}, kEnd})},
      {"medium distance 0", Cat({{0xE3, 'a', 'b', 'c', 0xA0, 0x00, 0x00}, kEnd})},
      {"small match before any distance", Cat({{0xE3, 'a', 'b', 'c', 0xF3}, kEnd})},
      {"large match before any distance", Cat({{0xE3, 'a', 'b', 'c', 0xF0, 0x00}, kEnd})},
      {"previous distance before any distance", Cat({{0x46, 'a'}, kEnd})},
      {"no source at all", {}},
  };
  // The same refusals where the decoder runs its fast loop: 100 literals and a match at distance 1 give 103
  // bytes and a previous distance, and enough instructions follow to leave the source its room.
  auto inFastLoop = [](Bytes instruction) {
    return Cat({LargeLiterals(Random(100, 5)), {0x00, 0x01}, instruction, Bytes(1000, 0x0E), kEnd});
  };
  rows.push_back({"small distance 0 in the fast loop", inFastLoop({0x00, 0x00})});
  rows.push_back({"small distance one beyond the output in the fast loop", inFastLoop({0x00, 104})});
  rows.push_back(
      {"medium distance one beyond the output in the fast loop", inFastLoop({0xA0, (104 & 63) << 2, 104 >> 6})});
  rows.push_back({"large distance far beyond the output in the fast loop", inFastLoop({0x07, 0xFF, 0xFF})});
  for (unsigned op = 0; op < 256; ++op) {
    if (KindOf(op) == Kind::Undefined) rows.push_back({"undefined opcode", Cat({{0xE1, 'a', uint8_t(op)}, kEnd})});
  }
  size_t undefined = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.Name);
    SCOPED_TRACE(row.Stream.size() > 2 ? row.Stream[2] : 0);
    EXPECT_EQ(Decode(row.Stream, 4096).Count, 0u);
    Bytes reference;
    EXPECT_EQ(ReferenceDecode(row.Stream, 4096, &reference), 0u);
    undefined += std::string(row.Name) == "undefined opcode";
  }
  EXPECT_EQ(undefined, 37u);
  EXPECT_EQ(Decode(inFastLoop({0x00, 103}), 4096).Count, 106u) << "a distance of all the bytes produced is sound";
  // Buffers shorter than 8 bytes are refused even when the stream is sound.
  const Bytes abc = Cat({{0xE3, 'a', 'b', 'c'}, kEnd});
  EXPECT_EQ(Decode(abc, 7).Count, 0u);
  EXPECT_EQ(Decode(abc, 8).Count, 3u);
  uint8_t out[16];
  EXPECT_EQ(DecompressLZVN(nullptr, 16, abc.data(), abc.size()), 0u);
  EXPECT_EQ(DecompressLZVN(out, sizeof out, nullptr, abc.size()), 0u);
}

// Decoding stops the moment the output reaches the capacity, inside a literal run or a match, and before
// anything malformed that follows.
TEST(Lzvn, StopsExactlyAtTheCapacity) {
  const Bytes r40 = Random(40, 4);
  const Bytes literals = Cat({LargeLiterals(Random(40, 4)), kEnd});
  const Bytes match = Cat({{0xE8, 1, 2, 3, 4, 5, 6, 7, 8, 0x38, 0x01}, kEnd});  // 8 literals, 10 at distance 1
  const Bytes thenUndefined = Cat({{0xE8, 1, 2, 3, 4, 5, 6, 7, 8, 0x70}, kEnd});
  const Bytes thenBadDistance = Cat({{0xE8, 1, 2, 3, 4, 5, 6, 7, 8, 0x3F, 0xFF, 0xFF}, kEnd});
  EXPECT_EQ(Decode(literals, 25).Out, Bytes(r40.begin(), r40.begin() + 25));
  EXPECT_EQ(Decode(match, 12).Out, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8, 8}));
  EXPECT_EQ(Decode(thenUndefined, 8).Count, 8u);
  EXPECT_EQ(Decode(thenUndefined, 9).Count, 0u);
  EXPECT_EQ(Decode(thenBadDistance, 8).Count, 8u);
  EXPECT_EQ(Decode(thenBadDistance, 9).Count, 0u);
}

// A random sequence of instructions with distances mostly within the output so far, now and then anywhere,
// a few undefined opcodes, and now and then short padding.
Bytes RandomStream(std::mt19937 &rng, size_t *produced) {
  Bytes stream;
  *produced = 0;
  const int instructions = 1 + rng() % 600;
  for (int i = 0; i < instructions; ++i) {
    unsigned op = rng() % 256;
    const Kind k = KindOf(op);
    if (k == Kind::End || (k == Kind::Undefined && rng() % 50 != 0)) continue;
    const bool wild = rng() % 40 == 0;
    size_t distance = wild ? rng() % 65536 : 1 + rng() % std::max<size_t>(*produced, 1);
    if (!wild && rng() % 2) distance = std::min<size_t>(distance, 1 + rng() % 20);
    Bytes ins = {static_cast<uint8_t>(op)};
    if (k == Kind::Small) {
      distance = std::min<size_t>(distance, 1535);
      ins = {static_cast<uint8_t>((op & ~7u) | (distance >> 8)), static_cast<uint8_t>(distance)};
    } else if (k == Kind::Medium) {
      distance = std::min<size_t>(distance, 16383);
      ins.push_back(static_cast<uint8_t>(((distance & 63) << 2) | (rng() & 3)));
      ins.push_back(static_cast<uint8_t>(distance >> 6));
    } else if (k == Kind::Large) {
      ins.push_back(static_cast<uint8_t>(distance));
      ins.push_back(static_cast<uint8_t>(distance >> 8));
    } else if (k == Kind::LargeLiteral || k == Kind::LargeMatch) {
      ins.push_back(static_cast<uint8_t>(rng()));
    }
    const Instruction in = Parse(Cat({ins, Bytes(8, 0)}), 0);
    for (size_t l = 0; l < in.Literals; ++l) ins.push_back(static_cast<uint8_t>(rng()));
    stream.insert(stream.end(), ins.begin(), ins.end());
    *produced += in.Literals + in.Match;
  }
  stream.push_back(0x06);
  stream.insert(stream.end(), rng() % 20 == 0 ? rng() % 8 : 7, 0);
  return stream;
}

// Random instruction sequences decoded at many capacities agree with the reference in count and bytes. They
// drive both the wide-copy loop and the checked one, and the hand-over between them.
TEST(Lzvn, RandomStreamsMatchTheReference) {
  std::mt19937 rng(8088);
  for (int round = 0; round < 400; ++round) {
    size_t produced;
    const Bytes stream = RandomStream(rng, &produced);
    SCOPED_TRACE(round);
    const size_t capacities[] = {8, 9, 100, 4096, produced / 2 + 8, produced + 8, produced + 400,
                                 8 + rng() % (produced + 1)};
    for (size_t capacity : capacities) {
      Bytes reference;
      const size_t expected = ReferenceDecode(stream, capacity, &reference);
      reference.resize(expected);  // a refused stream keeps nothing
      const Result r = Decode(stream, capacity);
      ASSERT_EQ(r.Count, expected) << "capacity " << capacity;
      ASSERT_EQ(r.Out, reference) << "capacity " << capacity;
    }
  }
}

// Streams cut at every length never read past their end and give a prefix of the data or nothing.
TEST(Lzvn, TruncatedStreamsGivePrefixes) {
  const Bytes data = Mixed(3000, 5);
  const Bytes stream = lzcodec::LzvnEncode(data.data(), data.size());
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    const Result r = Decode(Bytes(stream.begin(), stream.begin() + cut), data.size());
    ASSERT_TRUE(std::equal(r.Out.begin(), r.Out.end(), data.begin())) << cut;
    ASSERT_EQ(r.Count, cut == stream.size() ? data.size() : 0u) << cut;
  }
}

// Every capacity gives exactly that prefix of a long stream: the wide copies never change the bytes kept.
TEST(Lzvn, EveryCapacityGivesAPrefix) {
  const Bytes data = Mixed(20000, 6);
  const Bytes stream = lzcodec::LzvnEncode(data.data(), data.size());
  for (size_t capacity = 8; capacity <= data.size() + 1; capacity += capacity < 1200 ? 1 : 97) {
    const Result r = Decode(stream, capacity);
    const size_t expected = std::min(capacity, data.size());
    ASSERT_EQ(r.Count, expected);
    ASSERT_TRUE(std::equal(r.Out.begin(), r.Out.end(), data.begin())) << capacity;
  }
  for (size_t back = 0; back < 400; ++back) {
    ASSERT_EQ(Decode(stream, data.size() - back).Count, data.size() - back);
  }
}

TEST(Lzvn, RoundTrips) {
  struct Row {
    const char *Name;
    Bytes Data;
  };
  std::string text;
  while (text.size() < 200000) text += "the loader places each segment of the kernel at its link address; ";
  const Row rows[] = {
      {"zeros", Bytes(300000, 0)},
      {"text", Str(text)},
      {"random", Random(200000, 7)},
      {"mixed", Mixed(400000, 9)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.Name);
    const Bytes stream = lzcodec::LzvnEncode(row.Data.data(), row.Data.size());
    EXPECT_EQ(Decode(stream, row.Data.size()).Out, row.Data);
  }
  // Every short length; below 8 bytes the output buffer is made 8 long, as the decoder requires.
  const Bytes mixed = Mixed(700, 11);
  for (size_t n = 0; n <= mixed.size(); ++n) {
    const Bytes data(mixed.begin(), mixed.begin() + n);
    const Result r = Decode(lzcodec::LzvnEncode(data.data(), n), std::max<size_t>(n, 8));
    ASSERT_EQ(r.Count, n);
    ASSERT_EQ(r.Out, data) << n;
  }
}

// A real binary round-trips, and its stream uses every instruction kind the encoder has.
TEST(Lzvn, RoundTripOfARealBinary) {
  const Bytes data = RealBinary(4u << 20);
  if (data.empty()) GTEST_SKIP() << "no /usr/bin/qemu-system-x86_64";
  const Bytes stream = lzcodec::LzvnEncode(data.data(), data.size());
  EXPECT_LT(stream.size(), data.size() / 2);
  EXPECT_EQ(Decode(stream, data.size()).Out, data);

  std::map<Kind, size_t> kinds;
  for (size_t s = 0;;) {
    const Instruction in = Parse(stream, s);
    ++kinds[in.K];
    if (in.K == Kind::End) {
      EXPECT_EQ(s + 8, stream.size());
      break;
    }
    ASSERT_NE(in.K, Kind::Undefined);
    s += in.Fixed + in.Literals;
  }
  for (Kind k : {Kind::Small, Kind::Medium, Kind::Large, Kind::Previous, Kind::SmallLiteral, Kind::LargeLiteral,
                 Kind::SmallMatch, Kind::LargeMatch, Kind::End}) {
    EXPECT_GT(kinds[k], 0u) << static_cast<int>(k);
  }
}

// The decoder gives what the reference decoder gives, count and bytes, on streams our encoder writes at every
// level and on hand-made instruction sequences, at capacities that end inside the fast loop's room, at the
// output's end and beyond it.
TEST(Lzvn, AgreesWithTheReferenceDecoder) {
  auto expectSame = [](const Bytes &stream, size_t capacity) {
    const Result ours = Decode(stream, capacity), reference = ReferenceResult(stream, capacity);
    ASSERT_EQ(ours.Count, reference.Count) << "capacity " << capacity;
    ASSERT_EQ(ours.Out, reference.Out) << "capacity " << capacity;
  };
  struct Input {
    const char *Name;
    Bytes Data;
  };
  std::string text;
  while (text.size() < 50000) text += "Permission is granted to copy, distribute and modify this document; ";
  const Input inputs[] = {
      {"mixed", Mixed(100000, 21)}, {"text", Str(text)}, {"random", Random(20000, 22)}, {"binary", RealBinary(256u << 10)}};
  for (const Input &input : inputs) {
    if (input.Data.empty()) continue;
    for (int level : {1, lzcodec::kLzvnDefaultLevel, lzcodec::kLzvnMaxLevel}) {
      SCOPED_TRACE(std::string(input.Name) + " at level " + std::to_string(level));
      const Bytes stream = lzcodec::LzvnEncode(input.Data.data(), input.Data.size(), level);
      const size_t n = input.Data.size();
      ASSERT_EQ(Decode(stream, n).Out, input.Data);
      for (size_t capacity : {n, n - 1, n - 300, n - 330, n / 2 + 3, n + 1, n + 4096}) expectSame(stream, capacity);
    }
  }
  std::mt19937 rng(6502);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    size_t produced;
    const Bytes stream = RandomStream(rng, &produced);
    for (size_t capacity : {size_t{8}, produced / 3 + 8, produced + 8, produced + 500, 8 + rng() % (produced + 1)})
      expectSame(stream, capacity);
  }
}

}  // namespace
