// LZVN encoding with hash chains, a check of the previous distance first, and one step of lazy matching.
//
// A match is written as one distance instruction carrying up to three of the literals before it, followed by
// match-only instructions at the same distance while length remains; longer literal runs go out as literal
// instructions first.
#include "lzcodec/lzvn_encode.h"

#include <algorithm>

#include "lzcodec/match_length.h"

namespace lzcodec {
namespace {

constexpr size_t kMaxDistance = 0xFFFF;
constexpr size_t kSmallDistanceLimit = 6 << 8;  // distance bits 6 and 7 of the opcode mean other kinds
constexpr size_t kMediumDistanceLimit = 1 << 14;
constexpr size_t kMediumMaxMatch = 34;
constexpr size_t kSmallLiteralMax = 15;
constexpr size_t kLargeLiteralMax = 16 + 255;
constexpr size_t kSmallMatchMax = 15;
constexpr size_t kLargeMatchMax = 16 + 255;
// Longest first match of the small, large and previous distance kinds for 0 to 3 carried literals; the other
// opcodes of those patterns belong to other kinds.
constexpr size_t kShortKindMaxMatch[4] = {10, 8, 6, 4};

constexpr int kHashBits = 17;
constexpr size_t kChainSize = 1 << 16;
constexpr int kMaxChain = 256;
constexpr size_t kNiceLength = 96;
constexpr size_t kHashBytes = 4;
// A match must save at least this many bytes over sending its bytes as literals. Every instruction costs the
// decoder about the same time whatever it moves, so short matches that save a byte or two are left out: the
// stream grows by a few percent and decodes markedly faster.
constexpr long kMinimumGain = 4;
// A match at a new distance counts as this many bytes fewer saved: it is what starts the decoder's costliest
// steps (a fresh source, often just written), while a match at the previous distance mostly continues one.
// Only long matches then take a new distance, at a few percent of stream size.
constexpr long kNewDistancePenalty = 3;

struct Match {
  size_t Length = 0;
  size_t Distance = 0;
};

// Bytes the first instruction of a match costs; a previous-distance match costs one.
size_t MatchCost(size_t distance, size_t previous) {
  if (distance == previous) return 1;
  return distance < kSmallDistanceLimit ? 2 : 3;
}

// What a match saves over sending its bytes as literals, less the penalty for a new distance.
long Gain(const Match &m, size_t previous) {
  if (m.Length == 0) return 0;
  const long penalty = m.Distance == previous ? 0 : kNewDistancePenalty;
  return static_cast<long>(m.Length) - static_cast<long>(MatchCost(m.Distance, previous)) - penalty;
}

class ChainFinder {
 public:
  ChainFinder(const uint8_t *data, size_t size)
      : data_(data), size_(size), head_(size_t{1} << kHashBits, -1), chain_(kChainSize, -1) {}

  void InsertUpTo(size_t end) {
    for (; inserted_ < end; ++inserted_) {
      if (inserted_ + kHashBytes > size_) continue;
      const uint32_t h = Hash(inserted_);
      chain_[inserted_ % kChainSize] = head_[h];
      head_[h] = static_cast<int32_t>(inserted_);
    }
  }

  // The best match at i; positions before i must have been inserted.
  Match Find(size_t i, size_t previous) const {
    Match best;
    const size_t limit = size_ - i;
    if (previous != 0 && previous <= i) {
      const size_t n = MatchLength(data_ + i - previous, data_ + i, limit);
      if (n >= 3) best = {n, previous};
    }
    if (limit < kHashBytes || best.Length >= kNiceLength) return best;
    long bestGain = Gain(best, previous);
    if (bestGain < kMinimumGain) {
      best = {};
      bestGain = kMinimumGain - 1;
    }
    int32_t j = head_[Hash(i)];
    for (int steps = 0; j >= 0 && steps < kMaxChain; ++steps) {
      const size_t from = static_cast<size_t>(j);
      if (from >= i || i - from > kMaxDistance) break;
      const size_t probe = best.Length < limit ? best.Length : limit - 1;
      if (data_[from + probe] == data_[i + probe]) {
        const size_t n = MatchLength(data_ + from, data_ + i, limit);
        const Match candidate{n, i - from};
        const long gain = Gain(candidate, previous);
        if (gain > bestGain) {
          best = candidate;
          bestGain = gain;
          if (n >= kNiceLength) break;
        }
      }
      j = chain_[from % kChainSize];
    }
    if (bestGain < kMinimumGain) best = {};
    return best;
  }

 private:
  uint32_t Hash(size_t i) const {
    uint32_t v;
    std::memcpy(&v, data_ + i, 4);
    return (v * 2654435761u) >> (32 - kHashBits);
  }

  const uint8_t *data_;
  size_t size_;
  std::vector<int32_t> head_;
  std::vector<int32_t> chain_;
  size_t inserted_ = 0;
};

class InstructionWriter {
 public:
  explicit InstructionWriter(std::vector<uint8_t> &out) : out_(out) {}

  // Literal instructions for all n bytes.
  void Literals(const uint8_t *p, size_t n) {
    while (n) {
      size_t k;
      if (n > kSmallLiteralMax) {
        k = std::min(n, kLargeLiteralMax);
        out_.push_back(0xE0);
        out_.push_back(static_cast<uint8_t>(k - 16));
      } else {
        k = n;
        out_.push_back(static_cast<uint8_t>(0xE0 | k));
      }
      out_.insert(out_.end(), p, p + k);
      p += k;
      n -= k;
    }
  }

  // The literals before a match, then the match itself.
  void Match(const uint8_t *literals, size_t literalCount, size_t distance, size_t length) {
    size_t carried = literalCount;
    if (literalCount > 3) {
      Literals(literals, literalCount);
      carried = 0;
    }
    const uint8_t *lit = literals + literalCount - carried;
    const size_t shortMax = kShortKindMaxMatch[carried];
    size_t first;
    if (distance == previous_) {
      if (carried == 0) {
        MatchOnly(length);
        return;
      }
      first = std::min(length, shortMax);
      Put(static_cast<uint8_t>((carried << 6) | ((first - 3) << 3) | 6), lit, carried);
    } else if (distance < kSmallDistanceLimit && (length <= shortMax || length > kMediumMaxMatch)) {
      first = std::min(length, shortMax);
      const uint8_t op = static_cast<uint8_t>((carried << 6) | ((first - 3) << 3) | (distance >> 8));
      out_.push_back(op);
      out_.push_back(static_cast<uint8_t>(distance & 0xFF));
      out_.insert(out_.end(), lit, lit + carried);
    } else if (distance < kMediumDistanceLimit) {
      first = std::min(length, kMediumMaxMatch);
      const size_t m = first - 3;
      out_.push_back(static_cast<uint8_t>(0xA0 | (carried << 3) | (m >> 2)));
      out_.push_back(static_cast<uint8_t>(((distance & 0x3F) << 2) | (m & 3)));
      out_.push_back(static_cast<uint8_t>(distance >> 6));
      out_.insert(out_.end(), lit, lit + carried);
    } else {
      first = std::min(length, shortMax);
      out_.push_back(static_cast<uint8_t>((carried << 6) | ((first - 3) << 3) | 7));
      out_.push_back(static_cast<uint8_t>(distance & 0xFF));
      out_.push_back(static_cast<uint8_t>(distance >> 8));
      out_.insert(out_.end(), lit, lit + carried);
    }
    previous_ = distance;
    MatchOnly(length - first);
  }

  void End() {
    out_.push_back(0x06);
    out_.insert(out_.end(), 7, 0);
  }

  size_t Previous() const { return previous_; }

 private:
  void Put(uint8_t op, const uint8_t *lit, size_t n) {
    out_.push_back(op);
    out_.insert(out_.end(), lit, lit + n);
  }

  // Match-only instructions at the previous distance for n more bytes.
  void MatchOnly(size_t n) {
    while (n) {
      size_t k;
      if (n > kSmallMatchMax) {
        k = std::min(n, kLargeMatchMax);
        out_.push_back(0xF0);
        out_.push_back(static_cast<uint8_t>(k - 16));
      } else {
        k = n;
        out_.push_back(static_cast<uint8_t>(0xF0 | k));
      }
      n -= k;
    }
  }

  std::vector<uint8_t> &out_;
  size_t previous_ = 0;
};

}  // namespace

std::vector<uint8_t> LzvnEncode(const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size / 2 + 16);
  InstructionWriter writer(out);
  ChainFinder finder(data, size);

  size_t literalStart = 0;
  size_t i = 0;
  while (i + kHashBytes <= size) {
    const size_t previous = writer.Previous();
    finder.InsertUpTo(i);
    Match m = finder.Find(i, previous);
    if (m.Length == 0) {
      ++i;
      continue;
    }
    // Lazy steps: while the match one byte later gains more, send this byte as a literal.
    while (m.Length < kNiceLength && i + 1 + kHashBytes <= size) {
      finder.InsertUpTo(i + 1);
      const Match next = finder.Find(i + 1, previous);
      if (Gain(next, previous) <= Gain(m, previous)) break;
      m = next;
      ++i;
    }
    writer.Match(data + literalStart, i - literalStart, m.Distance, m.Length);
    i += m.Length;
    literalStart = i;
  }
  writer.Literals(data + literalStart, size - literalStart);
  writer.End();
  return out;
}

}  // namespace lzcodec
