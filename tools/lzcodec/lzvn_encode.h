// LZVN encoder: literal runs, matches at small (11-bit), medium (14-bit) and large (16-bit) distances, matches
// at the previous distance, and the end-of-stream marker with its 7 padding bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lzcodec {

constexpr int kLzvnMaxLevel = 9;
constexpr int kLzvnDefaultLevel = 7;

// Compresses size bytes into one stream ending in the end-of-stream marker. Level 1 gives the stream that
// expands fastest, level 9 the smallest; levels outside 1 to 9 are taken as the nearest of them.
std::vector<uint8_t> LzvnEncode(const uint8_t *data, size_t size, int level = kLzvnDefaultLevel);

}  // namespace lzcodec
