// LZSS encoder for the loader's decoder: ring of 4096 bytes starting as 4078 spaces, matches of 3 to 18 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lzcodec {

// Compresses size bytes. The stream carries no length; the decoder is given it separately.
std::vector<uint8_t> LzssEncode(const uint8_t *data, size_t size);

}  // namespace lzcodec
