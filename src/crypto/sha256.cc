/*
 * Hashes data fed in pieces: Sha256Init sets the chaining state, Sha256Update absorbs bytes, and
 * Sha256Final pads, appends the bit length and writes the digest. Block holds only bytes that do
 * not yet fill 64, and the byte count modulo 64 doubles as its fill level. Full blocks go through
 * Compress, which picks the SHA-instruction or the portable path. Sha256Final leaves the context
 * padded and unwiped, so it needs Sha256Init before another message; Sha256Digest runs the whole
 * sequence and wipes.
 */
#include "crypto/sha256.h"

#include "crypto/cpu_capabilities.h"
#include "crypto/sha256_paths.h"
#include "lib/secure_zero.h"

namespace {

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

constinit const uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

// n must lie in 1..31; with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The copy lets p have any alignment; the swap relies on a little-endian processor.
inline uint32_t LoadBigEndian32(const uint8_t *p) {
  uint32_t w;
  __builtin_memcpy(&w, p, 4);
  return __builtin_bswap32(w);
}

inline void StoreBigEndian32(uint8_t *p, uint32_t w) {
  w = __builtin_bswap32(w);
  __builtin_memcpy(p, &w, 4);
}

void Compress(uint32_t *state, const uint8_t *data, size_t blocks) {
  // The capability is tested on each call. Both paths keep the same eight-word state layout, so a
  // context is not tied to one of them.
  if (CpuCapabilities & kCpuCapabilitySha) {
    Sha256CompressNi(state, data, blocks);
  } else {
    Sha256CompressPortable(state, data, blocks);
  }
}

}  // namespace

void Sha256CompressPortable(uint32_t *state, const uint8_t *data, size_t blocks) {
  uint32_t w[64];
  for (; blocks; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian32(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      // Each new word mixes four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14]. The
      // additions wrap modulo 2^32, as the algorithm requires.
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256RoundConstants[i] + w[i];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable is copied on before it is overwritten, and e takes the
      // old d before d is replaced.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding the starting state back in gives the chaining value for the next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

void Sha256Init(Sha256Context *context) {
  if (!context) return;
  context->CountLow = 0;
  context->CountHigh = 0;
  for (int i = 0; i < 8; ++i) context->State[i] = kInitialState[i];
}

void Sha256Update(Sha256Context *context, const void *data, size_t length) {
  if (!context || !data || !length) return;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  size_t used = context->CountLow % 64;
  // The halves are joined so that the carry reaches the high word: CountLow 0xFFFFFFF0 plus 32
  // bytes gives CountLow 0x10 and raises CountHigh by 1. The old fill level had to be read before
  // this update.
  const uint64_t count = (static_cast<uint64_t>(context->CountHigh) << 32 | context->CountLow) + length;
  context->CountLow = static_cast<uint32_t>(count);
  context->CountHigh = static_cast<uint32_t>(count >> 32);
  if (used) {
    // Tops up a partly filled block first: with 60 bytes held and 10 arriving, take is 4, the
    // block is compressed and 6 bytes remain.
    const size_t take = length < 64 - used ? length : 64 - used;
    __builtin_memcpy(context->Block + used, p, take);
    used += take;
    p += take;
    length -= take;
    if (used < 64) return;
    Compress(context->State, context->Block, 1);
  }
  if (length >= 64) {
    // Whole blocks are compressed straight from the caller's buffer, without passing through
    // Block.
    Compress(context->State, p, length / 64);
    p += length & ~static_cast<size_t>(63);
    length %= 64;
  }
  // Any earlier partial block has been compressed by now, so the tail starts at offset 0.
  if (length) __builtin_memcpy(context->Block, p, length);
}

void Sha256Final(Sha256Context *context, uint8_t *digest) {
  if (!context || !digest) return;
  const uint64_t bits = (static_cast<uint64_t>(context->CountHigh) << 32 | context->CountLow) << 3;
  size_t used = context->CountLow % 64;
  // At most 63 bytes are pending, because Sha256Update compresses a block as soon as it fills, so
  // the marker has room.
  context->Block[used++] = 0x80;
  // The last 8 bytes are reserved for the bit length. A 55-byte tail plus the marker ends at 56
  // and fits; a 56-byte tail reaches 57, so this block is zero-filled and compressed, and the
  // length goes into one more.
  if (used > 56) {
    __builtin_memset(context->Block + used, 0, 64 - used);
    Compress(context->State, context->Block, 1);
    used = 0;
  }
  __builtin_memset(context->Block + used, 0, 56 - used);
  StoreBigEndian32(context->Block + 56, static_cast<uint32_t>(bits >> 32));
  StoreBigEndian32(context->Block + 60, static_cast<uint32_t>(bits));
  Compress(context->State, context->Block, 1);
  for (int i = 0; i < 8; ++i) StoreBigEndian32(digest + 4 * i, context->State[i]);
}

uint8_t *Sha256Digest(const void *data, size_t length, uint8_t *digest) {
  if (!digest) return nullptr;
  Sha256Context context;
  Sha256Init(&context);
  // A null data pointer is ignored by the update, so the result is then the digest of an empty
  // message.
  Sha256Update(&context, data, length);
  Sha256Final(&context, digest);
  // The block buffer may still hold the tail of a key.
  SecureZeroMemory(&context, sizeof context);
  return digest;
}
