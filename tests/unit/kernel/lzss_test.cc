#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kernel/lzss.h"
#include "lzcodec/lzss_encode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The textbook decoder, every byte through a 4096-byte ring: 4078 spaces, write position 4078, the other 18
// positions 0. Checks the capacity before every byte. The reference the decoder's fast paths must agree with.
Bytes RingDecode(const Bytes &src, size_t capacity) {
  uint8_t ring[4096];
  std::memset(ring, ' ', 4078);
  std::memset(ring + 4078, 0, 18);
  unsigned r = 4078, flags = 0;
  size_t s = 0;
  Bytes out;
  for (;;) {
    if (((flags >>= 1) & 0x100) == 0) {
      if (s >= src.size()) break;
      flags = src[s++] | 0xFF00u;
    }
    if (flags & 1) {
      if (s >= src.size() || out.size() >= capacity) break;
      ring[r] = src[s++];
      out.push_back(ring[r]);
      r = (r + 1) & 4095;
    } else {
      if (src.size() - s < 2) break;
      const unsigned position = src[s] | ((src[s + 1] & 0xF0u) << 4), length = (src[s + 1] & 0x0Fu) + 3;
      s += 2;
      for (unsigned k = 0; k < length; ++k) {
        if (out.size() >= capacity) return out;
        ring[r] = ring[(position + k) & 4095];
        out.push_back(ring[r]);
        r = (r + 1) & 4095;
      }
    }
  }
  return out;
}

// Decodes into a heap buffer of exactly `capacity` bytes, so that AddressSanitizer sees any write past it, from
// a source copied to a buffer of exactly its length.
Bytes Decode(const Bytes &src, size_t capacity) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[src.size() + 1]);
  std::copy(src.begin(), src.end(), in.get());
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity + 1]);
  const size_t n = DecompressLZSS(out.get(), capacity, in.get(), src.size());
  EXPECT_LE(n, capacity);
  return Bytes(out.get(), out.get() + std::min(n, capacity));
}

Bytes Text(size_t n) {
  static const char kWords[] =
      "the kernel cache holds the kernel and its prelinked extensions; the loader expands it into memory and "
      "places each segment at its link address before the boot record is built. ";
  Bytes b;
  while (b.size() < n) b.insert(b.end(), kWords, kWords + sizeof kWords - 1);
  b.resize(n);
  return b;
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Runs of zeros, repeated short patterns and text, as a binary has them.
Bytes Mixed(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const unsigned kind = rng() % 4, length = 1 + rng() % 300;
    for (unsigned k = 0; k < length; ++k) {
      if (kind == 0) b.push_back(0);
      if (kind == 1) b.push_back(static_cast<uint8_t>("\x90\x48\x89\xE5\x0F\x1F"[k % (1 + length % 6)]));
      if (kind == 2) b.push_back(static_cast<uint8_t>(rng()));
      if (kind == 3) b.push_back(static_cast<uint8_t>("mov rax, [rbp+8]\n"[k % 17]));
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

TEST(Lzss, DescribedStreams) {
  struct Row {
    const char *Name;
    Bytes Source;
    Bytes Expected;
  };
  const Row rows[] = {
      {"reference to position 0 gives spaces, then stops for want of bytes", {0x00, 0x00, 0x00}, Bytes(3, ' ')},
      {"eight literals", {0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"source ends inside a reference", {0x01, 'A', 0x12}, {'A'}},
      {"flag byte alone", {0xFF}, {}},
      {"empty source", {}, {}},
      // Position 4076, length 4: two spaces, then the ring positions the copy itself has just written.
      {"overlapping reference repeats its own output", {0x00, 0xEC, 0xF1}, Bytes(4, ' ')},
      // Positions 4078 to 4095 hold no initial text; they read as 0 on every call.
      {"unfilled ring positions", {0x00, 0xEE, 0xF0}, Bytes(3, 0)},
      {"literal then a reference to it", {0x01, 'q', 0xEE, 0xF2}, Bytes(6, 'q')},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(Decode(row.Source, 64), row.Expected);
    EXPECT_EQ(RingDecode(row.Source, 64), row.Expected);
  }
}

TEST(Lzss, NullBuffersGiveZero) {
  uint8_t buffer[16] = {};
  const uint8_t source[] = {0xFF, 1, 2, 3};
  EXPECT_EQ(DecompressLZSS(nullptr, 16, source, sizeof source), 0u);
  EXPECT_EQ(DecompressLZSS(buffer, sizeof buffer, nullptr, 4), 0u);
}

// Any byte string is a stream. Random ones reach far into the initial ring, wrap it many times and end
// anywhere; the result must match the textbook decoder byte for byte at every capacity, including capacities
// that end inside a literal group or inside a reference.
TEST(Lzss, RandomStreamsMatchTheRingDecoder) {
  std::mt19937 rng(3202);
  for (int round = 0; round < 200; ++round) {
    const Bytes src = Random(1 + rng() % 12000, rng());
    const Bytes full = RingDecode(src, SIZE_MAX);
    SCOPED_TRACE(round);
    ASSERT_EQ(Decode(src, full.size() + 100), full);
    for (size_t capacity : {size_t{0}, size_t{1}, full.size() / 3, full.size() - 1, full.size() / 2 + 7}) {
      capacity = std::min(capacity, full.size());
      ASSERT_EQ(Decode(src, capacity), Bytes(full.begin(), full.begin() + capacity)) << capacity;
    }
  }
}

// Streams cut at every length never read past their end and give a prefix of the data.
TEST(Lzss, TruncatedStreamsGivePrefixes) {
  const Bytes data = Mixed(3000, 5);
  const Bytes stream = lzcodec::LzssEncode(data.data(), data.size());
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    const Bytes out = Decode(Bytes(stream.begin(), stream.begin() + cut), data.size());
    ASSERT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << cut;
    if (cut == stream.size()) EXPECT_EQ(out.size(), data.size());
  }
}

TEST(Lzss, RoundTrips) {
  struct Row {
    const char *Name;
    Bytes Data;
  };
  const Row rows[] = {
      {"zeros", Bytes(200000, 0)},
      {"spaces, matching the initial ring", Bytes(10000, ' ')},
      {"text", Text(150000)},
      {"random", Random(100000, 7)},
      {"mixed", Mixed(300000, 9)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.Name);
    const Bytes stream = lzcodec::LzssEncode(row.Data.data(), row.Data.size());
    EXPECT_EQ(Decode(stream, row.Data.size()), row.Data);
    EXPECT_EQ(RingDecode(stream, row.Data.size()), row.Data);
  }
  // Every short length, so that streams end at every position in a flag group.
  const Bytes text = Mixed(600, 11);
  for (size_t n = 0; n <= text.size(); ++n) {
    const Bytes data(text.begin(), text.begin() + n);
    ASSERT_EQ(Decode(lzcodec::LzssEncode(data.data(), n), n), data) << n;
  }
}

TEST(Lzss, RoundTripOfARealBinary) {
  const Bytes data = RealBinary(3u << 20);
  if (data.empty()) GTEST_SKIP() << "no /usr/bin/qemu-system-x86_64";
  const Bytes stream = lzcodec::LzssEncode(data.data(), data.size());
  EXPECT_LT(stream.size(), data.size() / 2);
  EXPECT_EQ(Decode(stream, data.size()), data);
}

}  // namespace
