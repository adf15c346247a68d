// The SHA-instruction path of the SHA-256 compression. SHA256RNDS2 works on the state split as (A, B, E, F)
// and (C, D, G, H), so the eight chaining words are rearranged on the way in and back on the way out.
#include <immintrin.h>

#include "crypto/sha256_paths.h"

#define SHANI_TARGET __attribute__((target("sha,ssse3,sse4.1")))

SHANI_TARGET void Sha256CompressNi(uint32_t *state, const uint8_t *data, size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; blocks; --blocks, data += 64) {
    const __m128i savedAbef = abef;
    const __m128i savedCdgh = cdgh;
    __m128i w[4];
#pragma clang loop unroll(full)
    for (int g = 0; g < 16; ++g) {
      // w[g % 4] holds message words 4g..4g+3.
      if (g < 4) {
        w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * g)), byteSwap);
      } else {
        const __m128i sigma0 = _mm_sha256msg1_epu32(w[g % 4], w[(g + 1) % 4]);
        const __m128i minus7 = _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4);
        w[g % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(sigma0, minus7), w[(g + 3) % 4]);
      }
      __m128i k = _mm_add_epi32(w[g % 4],
                                _mm_loadu_si128(reinterpret_cast<const __m128i *>(kSha256RoundConstants + 4 * g)));
      // Each RNDS2 leaves the new (A, B, E, F) in its first operand, and the old one has become (C, D, G, H).
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      k = _mm_shuffle_epi32(k, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
    }
    abef = _mm_add_epi32(abef, savedAbef);
    cdgh = _mm_add_epi32(cdgh, savedCdgh);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), hgfe);
}
