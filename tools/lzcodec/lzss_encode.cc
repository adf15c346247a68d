// LZSS encoding with hash chains and one step of lazy matching.
//
// The data is placed behind the 4078 spaces the decoder's ring starts with, so that index i of that buffer is
// ring position i mod 4096 and matches may reach into the spaces exactly as the decoder will see them.
#include "lzcodec/lzss_encode.h"

#include <algorithm>

#include "lzcodec/match_length.h"

namespace lzcodec {
namespace {

constexpr size_t kRingSize = 4096;
constexpr size_t kRingMask = kRingSize - 1;
constexpr size_t kMaxMatch = 18;
constexpr size_t kMinMatch = 3;
constexpr size_t kPrefix = kRingSize - kMaxMatch;
constexpr int kHashBits = 15;
constexpr int kMaxChain = 96;

struct Match {
  size_t Length = 0;
  size_t From = 0;  // buffer index of the earlier copy
};

class ChainFinder {
 public:
  explicit ChainFinder(const std::vector<uint8_t> &buffer)
      : buffer_(buffer), head_(size_t{1} << kHashBits, -1), chain_(kRingSize, -1) {}

  // Adds every position before `end` not added yet.
  void InsertUpTo(size_t end) {
    for (; inserted_ < end; ++inserted_) {
      if (inserted_ + kMinMatch > buffer_.size()) continue;
      const uint32_t h = Hash(inserted_);
      chain_[inserted_ & kRingMask] = head_[h];
      head_[h] = static_cast<int32_t>(inserted_);
    }
  }

  // The longest earlier copy of the bytes at i within the ring; positions before i must have been inserted.
  Match Find(size_t i) const {
    Match best;
    const size_t limit = std::min(kMaxMatch, buffer_.size() - i);
    if (limit < kMinMatch) return best;
    int32_t j = head_[Hash(i)];
    for (int steps = 0; j >= 0 && steps < kMaxChain; ++steps) {
      const size_t from = static_cast<size_t>(j);
      if (from >= i || i - from > kRingSize) break;
      if (buffer_[from + best.Length] == buffer_[i + best.Length]) {
        const size_t n = MatchLength(&buffer_[from], &buffer_[i], limit);
        if (n > best.Length) {
          best = {n, from};
          if (n == limit) break;
        }
      }
      j = chain_[from & kRingMask];
    }
    if (best.Length < kMinMatch) best.Length = 0;
    return best;
  }

 private:
  uint32_t Hash(size_t i) const {
    const uint32_t v = buffer_[i] | (buffer_[i + 1] << 8) | (buffer_[i + 2] << 16);
    return (v * 2654435761u) >> (32 - kHashBits);
  }

  const std::vector<uint8_t> &buffer_;
  std::vector<int32_t> head_;
  std::vector<int32_t> chain_;
  size_t inserted_ = 0;
};

// Flag bytes announce the next eight items, least significant bit first; 1 is a literal.
class ItemWriter {
 public:
  explicit ItemWriter(std::vector<uint8_t> &out) : out_(out) {}
  void Literal(uint8_t byte) {
    Announce(true);
    out_.push_back(byte);
  }
  void Reference(size_t ringPosition, size_t length) {
    Announce(false);
    out_.push_back(static_cast<uint8_t>(ringPosition & 0xFF));
    out_.push_back(static_cast<uint8_t>(((ringPosition >> 4) & 0xF0) | (length - kMinMatch)));
  }

 private:
  void Announce(bool literal) {
    if (bit_ == 8) {
      flags_ = out_.size();
      out_.push_back(0);
      bit_ = 0;
    }
    if (literal) out_[flags_] |= static_cast<uint8_t>(1u << bit_);
    ++bit_;
  }
  std::vector<uint8_t> &out_;
  size_t flags_ = 0;
  int bit_ = 8;
};

}  // namespace

std::vector<uint8_t> LzssEncode(const uint8_t *data, size_t size) {
  std::vector<uint8_t> buffer(kPrefix + size, 0x20);
  if (size) std::copy(data, data + size, buffer.begin() + kPrefix);
  std::vector<uint8_t> out;
  out.reserve(size / 2 + 16);
  ChainFinder finder(buffer);
  ItemWriter writer(out);

  size_t i = kPrefix;
  while (i < buffer.size()) {
    finder.InsertUpTo(i);
    Match m = finder.Find(i);
    if (m.Length && m.Length < kMaxMatch && i + 1 < buffer.size()) {
      // Lazy step: a longer match one byte later is worth a literal now.
      finder.InsertUpTo(i + 1);
      if (finder.Find(i + 1).Length > m.Length) m.Length = 0;
    }
    if (m.Length) {
      writer.Reference(m.From & kRingMask, m.Length);
      i += m.Length;
    } else {
      writer.Literal(buffer[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace lzcodec
