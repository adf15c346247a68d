// LZVN encoding by a priced parse: hash chains offer the matches at every position, and a shortest-path search
// over each window of the input picks the literal runs and matches whose instructions cost the least.
//
// The price of a choice is its bytes in the stream plus a charge per instruction. The decoder spends about the
// same time on every instruction whatever it moves, so the charge trades stream size for fewer, longer
// instructions: the level sets it, from a large charge at level 1 (the fastest stream to expand) to none at
// level 9 (the smallest), together with how deep the chain search goes.
//
// A match is written as one distance instruction carrying up to three of the literals before it, followed by
// match-only instructions at the same distance while length remains; longer literal runs go out as literal
// instructions first. The price of each choice is computed by the same code that writes it.
#include "lzcodec/lzvn_encode.h"

#include <algorithm>
#include <cstring>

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
constexpr size_t kMaxCarried = 3;
constexpr size_t kMinMatch = 3;
// Longest first match of the small, large and previous distance kinds for 0 to 3 carried literals; the other
// opcodes of those patterns belong to other kinds.
constexpr size_t kShortKindMaxMatch[4] = {10, 8, 6, 4};

constexpr int kHashBits = 17;
constexpr size_t kChainSize = 1 << 16;
constexpr size_t kHashBytes = 4;
// Matches are cut at this length; the rest follows as a new match at the same distance.
constexpr size_t kMaxMatch = 4096;
// Positions priced in one pass of the search.
constexpr size_t kWindow = 1 << 16;

// What a level sets: the charge per instruction, in bytes of stream, how many earlier positions the chain
// search looks at, and the match length that is taken as it is, without looking for a better parse inside it.
struct Effort {
  uint32_t InstructionPrice;
  int MaxChain;
  size_t NiceLength;
};

// Level 1 writes the fewest instructions, level 9 the smallest stream.
constexpr Effort kEfforts[kLzvnMaxLevel + 1] = {
    {},           {12, 16, 64}, {10, 24, 64}, {8, 32, 96},   {6, 48, 96},
    {4, 48, 128}, {3, 64, 128}, {2, 96, 192}, {1, 128, 256}, {0, 256, 256},
};

enum class MatchKind { Previous, Small, Medium, Large };

// The instructions a choice writes, as bytes and count.
struct Cost {
  uint32_t Bytes = 0;
  uint32_t Instructions = 0;
  uint32_t Price(uint32_t charge) const { return Bytes + Instructions * charge; }
};

// Literal instructions for n bytes (the bytes themselves not counted).
Cost LiteralRunCost(size_t n) {
  Cost c;
  while (n) {
    const size_t k = n > kSmallLiteralMax ? std::min(n, kLargeLiteralMax) : n;
    c.Bytes += n > kSmallLiteralMax ? 2 : 1;
    ++c.Instructions;
    n -= k;
  }
  return c;
}

// Match-only instructions for n more bytes at the previous distance.
Cost MatchOnlyCost(size_t n) {
  Cost c;
  while (n) {
    const size_t k = n > kSmallMatchMax ? std::min(n, kLargeMatchMax) : n;
    c.Bytes += n > kSmallMatchMax ? 2 : 1;
    ++c.Instructions;
    n -= k;
  }
  return c;
}

// How a match of length at distance goes out after carried (0 to 3) literals: the kind of its first
// instruction and that instruction's match length. Among the kinds that can carry the distance, the one whose
// instructions cost least.
struct MatchPlan {
  MatchKind Kind;
  size_t First;
  Cost Total;  // the match's instructions, carried literals not counted
};

MatchPlan PlanMatch(size_t carried, size_t distance, size_t length, size_t previous, uint32_t charge) {
  const size_t shortMax = kShortKindMaxMatch[carried];
  auto plan = [&](MatchKind kind, size_t fixed, size_t maxFirst) {
    const size_t first = std::min(length, maxFirst);
    Cost c = MatchOnlyCost(length - first);
    c.Bytes += static_cast<uint32_t>(fixed);
    ++c.Instructions;
    return MatchPlan{kind, first, c};
  };
  if (distance == previous) {
    if (carried == 0) return MatchPlan{MatchKind::Previous, 0, MatchOnlyCost(length)};
    return plan(MatchKind::Previous, 1, shortMax);
  }
  if (distance >= kMediumDistanceLimit) return plan(MatchKind::Large, 3, shortMax);
  const MatchPlan medium = plan(MatchKind::Medium, 3, kMediumMaxMatch);
  if (distance >= kSmallDistanceLimit) return medium;
  const MatchPlan small = plan(MatchKind::Small, 2, shortMax);
  return small.Total.Price(charge) <= medium.Total.Price(charge) ? small : medium;
}

class ChainFinder {
 public:
  ChainFinder(const uint8_t *data, size_t size, const Effort &effort)
      : data_(data), size_(size), effort_(effort), head_(size_t{1} << kHashBits, -1), chain_(kChainSize, -1) {}

  void InsertUpTo(size_t end) {
    for (; inserted_ < end; ++inserted_) {
      if (inserted_ + kHashBytes > size_) continue;
      const uint32_t h = Hash(inserted_);
      chain_[inserted_ % kChainSize] = head_[h];
      head_[h] = static_cast<int32_t>(inserted_);
    }
  }

  // Calls found(distance, length) for matches at i of growing length, nearest first, each the longest at its
  // distance and longer than every nearer one; positions before i must have been inserted.
  template <typename Found>
  void Matches(size_t i, size_t limit, Found found) const {
    if (limit < kHashBytes) return;
    size_t best = kMinMatch - 1;
    int32_t j = head_[Hash(i)];
    for (int steps = 0; j >= 0 && steps < effort_.MaxChain; ++steps) {
      const size_t from = static_cast<size_t>(j);
      if (from >= i) {  // inserted by a window that ended past i
        j = chain_[from % kChainSize];
        continue;
      }
      if (i - from > kMaxDistance) break;
      if (best < limit && data_[from + best] == data_[i + best]) {
        const size_t n = MatchLength(data_ + from, data_ + i, limit);
        if (n > best) {
          found(i - from, n);
          best = n;
          if (n >= effort_.NiceLength || n == limit) break;
        }
      }
      j = chain_[from % kChainSize];
    }
  }

 private:
  uint32_t Hash(size_t i) const {
    uint32_t v;
    std::memcpy(&v, data_ + i, 4);
    return (v * 2654435761u) >> (32 - kHashBits);
  }

  const uint8_t *data_;
  size_t size_;
  Effort effort_;
  std::vector<int32_t> head_;
  std::vector<int32_t> chain_;
  size_t inserted_ = 0;
};

class InstructionWriter {
 public:
  InstructionWriter(std::vector<uint8_t> &out, uint32_t charge) : out_(out), charge_(charge) {}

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
    if (literalCount > kMaxCarried) {
      Literals(literals, literalCount);
      carried = 0;
    }
    const uint8_t *lit = literals + literalCount - carried;
    const MatchPlan plan = PlanMatch(carried, distance, length, previous_, charge_);
    const size_t m = plan.First - 3;
    switch (plan.Kind) {
      case MatchKind::Previous:
        if (plan.First == 0) break;
        out_.push_back(static_cast<uint8_t>((carried << 6) | (m << 3) | 6));
        break;
      case MatchKind::Small:
        out_.push_back(static_cast<uint8_t>((carried << 6) | (m << 3) | (distance >> 8)));
        out_.push_back(static_cast<uint8_t>(distance & 0xFF));
        break;
      case MatchKind::Medium:
        out_.push_back(static_cast<uint8_t>(0xA0 | (carried << 3) | (m >> 2)));
        out_.push_back(static_cast<uint8_t>(((distance & 0x3F) << 2) | (m & 3)));
        out_.push_back(static_cast<uint8_t>(distance >> 6));
        break;
      case MatchKind::Large:
        out_.push_back(static_cast<uint8_t>((carried << 6) | (m << 3) | 7));
        out_.push_back(static_cast<uint8_t>(distance & 0xFF));
        out_.push_back(static_cast<uint8_t>(distance >> 8));
        break;
    }
    out_.insert(out_.end(), lit, lit + carried);
    previous_ = distance;
    MatchOnly(length - plan.First);
  }

  void End() {
    out_.push_back(0x06);
    out_.insert(out_.end(), 7, 0);
  }

  size_t Previous() const { return previous_; }

 private:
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
  uint32_t charge_;
  size_t previous_ = 0;
};

// The cheapest way found to reach a position: by a match (Length, Distance) or by the last of Literals
// literals after the position reached before them.
struct Step {
  uint32_t Price;
  uint32_t Literals;
  uint16_t Length;
  uint16_t Distance;
  uint16_t Previous;  // the previous distance after this step
};

// Literal cost of a run of n literals priced as it is written when a match follows.
uint32_t LiteralPrice(size_t n, uint32_t charge) {
  if (n <= kMaxCarried) return static_cast<uint32_t>(n);
  return static_cast<uint32_t>(n) + LiteralRunCost(n).Price(charge);
}

class Parser {
 public:
  Parser(const uint8_t *data, size_t size, const Effort &effort, std::vector<uint8_t> &out)
      : data_(data),
        size_(size),
        effort_(effort),
        finder_(data, size, effort),
        writer_(out, effort.InstructionPrice),
        steps_(kWindow + kMaxMatch + 1) {}

  void Run() {
    size_t start = 0;
    while (start < size_) start = Window(start);
    writer_.End();
  }

 private:
  // Prices the positions of one window from start and writes the matches of its cheapest parse. Returns where
  // the next window begins: at the literals after the last match written.
  size_t Window(size_t start) {
    const size_t end = std::min(size_, start + kWindow);
    const size_t reach = std::min(size_, end + kMaxMatch);
    const uint32_t unset = UINT32_MAX;
    for (size_t k = 0; k <= reach - start; ++k) steps_[k].Price = unset;
    steps_[0] = Step{0, 0, 0, 0, static_cast<uint16_t>(writer_.Previous())};
    size_t skipTo = start;
    for (size_t i = start; i < end; ++i) {
      const Step here = steps_[i - start];
      // One more literal.
      {
        const size_t run = here.Literals + 1;
        const Step &base = steps_[i + 1 - run - start];
        const uint32_t price = base.Price + LiteralPrice(run, effort_.InstructionPrice);
        Step &next = steps_[i + 1 - start];
        if (price < next.Price) next = Step{price, static_cast<uint32_t>(run), 0, 0, base.Previous};
      }
      finder_.InsertUpTo(i);
      if (i < skipTo) continue;
      const size_t limit = std::min(size_ - i, kMaxMatch);
      const size_t carried = here.Literals <= kMaxCarried ? here.Literals : 0;
      auto offer = [&](size_t distance, size_t from, size_t to) {
        for (size_t length = from; length <= to; ++length) {
          const uint32_t price =
              here.Price + PlanMatch(carried, distance, length, here.Previous, effort_.InstructionPrice)
                               .Total.Price(effort_.InstructionPrice);
          Step &next = steps_[i + length - start];
          if (price < next.Price) {
            next = Step{price, 0, static_cast<uint16_t>(length), static_cast<uint16_t>(distance),
                        static_cast<uint16_t>(distance)};
          }
        }
      };
      // A match at the previous distance, at every length from the shortest.
      size_t longest = 0;
      if (here.Previous != 0 && here.Previous <= i) {
        const size_t n = MatchLength(data_ + i - here.Previous, data_ + i, limit);
        if (n >= kMinMatch) {
          const bool nice = n >= effort_.NiceLength;
          offer(here.Previous, kMinMatch, nice ? kMinMatch : n);
          if (nice) offer(here.Previous, n, n);
          longest = n;
        }
      }
      // Nearer matches are never dearer, so each farther one is offered only at the lengths it adds.
      size_t covered = kMinMatch - 1;
      finder_.Matches(i, limit, [&](size_t distance, size_t n) {
        if (n >= effort_.NiceLength) {
          offer(distance, n, n);
        } else {
          offer(distance, covered + 1, n);
        }
        covered = n;
        longest = std::max(longest, n);
      });
      if (longest >= effort_.NiceLength) skipTo = i + longest;
    }
    // The cheapest parse to the window's end, read back to front, then written front to back.
    size_t at = end;
    path_.clear();
    while (at > start) {
      const Step &step = steps_[at - start];
      path_.push_back(at);
      at -= step.Literals ? step.Literals : step.Length;
    }
    size_t literalStart = start;
    size_t next = start;
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      const size_t to = *it;
      const Step &step = steps_[to - start];
      if (step.Literals) continue;
      const size_t matchStart = to - step.Length;
      writer_.Match(data_ + literalStart, matchStart - literalStart, step.Distance, step.Length);
      literalStart = to;
      next = to;
    }
    if (end == size_) {
      writer_.Literals(data_ + literalStart, size_ - literalStart);
      return size_;
    }
    if (next == start) {
      // No match in the whole window: its literals go out alone.
      writer_.Literals(data_ + start, end - start);
      return end;
    }
    return next;
  }

  const uint8_t *data_;
  size_t size_;
  Effort effort_;
  ChainFinder finder_;
  InstructionWriter writer_;
  std::vector<Step> steps_;
  std::vector<size_t> path_;
};

}  // namespace

std::vector<uint8_t> LzvnEncode(const uint8_t *data, size_t size, int level) {
  level = std::clamp(level, 1, kLzvnMaxLevel);
  std::vector<uint8_t> out;
  out.reserve(size / 2 + 16);
  Parser(data, size, kEfforts[level], out).Run();
  return out;
}

}  // namespace lzcodec
