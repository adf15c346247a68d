// Adler-32 over 16-byte blocks with SSE2, so that the sums do not wait on each other byte by byte.
//
// Over a run of n bytes x0 ... x(n-1) from sums A and B, A gains the sum of the bytes and B gains n * A plus
// each byte weighted by the bytes from it to the run's end. For whole blocks that weight splits into 16 times
// the sum of all earlier blocks and the byte's weight within its block (16 down to 1): the loop keeps the
// block sums, the sums of the earlier ones and the weighted bytes in vector lanes and folds them into A and B
// once per run. The bytes left after the last whole block go one at a time.
#include "kernel/adler32.h"

#include <emmintrin.h>

namespace {

constexpr UINT32 kAdlerModulus = 65521;
// Sums stay inside 32 bits for this many bytes between reductions (the largest such run is 5552); the lanes
// below stay inside 32 bits for as many.
constexpr UINTN kAdlerRun = 5552 / 16 * 16;

UINT64 LaneSum(__m128i v) {
  alignas(16) UINT32 lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes), v);
  return static_cast<UINT64>(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace

UINT32 Adler32(const UINT8 *data, UINTN length) {
  UINT32 a = 1, b = 0;
  if (!data) return a;
  const __m128i zero = _mm_setzero_si128();
  const __m128i weightsLow = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weightsHigh = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (length) {
    UINTN run = length < kAdlerRun ? length : kAdlerRun;
    length -= run;
    const UINTN blocks = run / 16;
    if (blocks) {
      __m128i sums = zero, earlier = zero, weighted = zero;
      for (UINTN j = 0; j < blocks; ++j, data += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
        earlier = _mm_add_epi32(earlier, sums);
        sums = _mm_add_epi32(sums, _mm_sad_epu8(x, zero));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), weightsLow));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), weightsHigh));
      }
      const UINT64 bytes = blocks * 16;
      b = static_cast<UINT32>((b + bytes * a + 16 * LaneSum(earlier) + LaneSum(weighted)) % kAdlerModulus);
      a = static_cast<UINT32>((a + LaneSum(sums)) % kAdlerModulus);
      run -= bytes;
    }
    while (run--) {
      a += *data++;
      b += a;
    }
    a %= kAdlerModulus;
    b %= kAdlerModulus;
  }
  return (b << 16) | a;
}
