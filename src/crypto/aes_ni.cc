// The instruction path of the AES operations. Nothing here runs unless CPUID reported the AES instructions.
// Bulk decryption keeps the round keys in registers and interleaves eight independent blocks, so that the
// latency of one AESDEC is hidden behind the others.
#include <immintrin.h>
#include <wmmintrin.h>

#include "crypto/aes_paths.h"
#include "lib/secure_zero.h"

#define AESNI_TARGET __attribute__((target("aes,sse4.1")))
#define AESNI_INLINE __attribute__((target("aes,sse4.1"), always_inline)) inline

namespace {

constexpr size_t kLanes = 8;

AESNI_INLINE __m128i Load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
AESNI_INLINE void Store(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// Round keys (the first is the key itself) are left behind in the caller-saved vector registers, where the
// firmware's interrupt entry saves them onto the stack while the caller waits for its next read, and in the
// round-key arrays that do not fit in registers: every entry point clears both before it returns. The
// callee-saved registers xmm6 to xmm15 get back the caller's own values.
inline __attribute__((always_inline)) void ClearScratchVectorRegisters() {
  __asm__ volatile("pxor %%xmm0, %%xmm0; pxor %%xmm1, %%xmm1; pxor %%xmm2, %%xmm2; pxor %%xmm3, %%xmm3; "
                   "pxor %%xmm4, %%xmm4; pxor %%xmm5, %%xmm5" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
}

template <int Rounds>
AESNI_INLINE void LoadKeys(const AesKeySchedule *schedule, __m128i *keys) {
  const uint8_t *base = reinterpret_cast<const uint8_t *>(schedule->RoundKeys);
  for (int r = 0; r <= Rounds; ++r) keys[r] = Load(base + 16 * r);
}

template <int Rounds>
AESNI_INLINE __m128i DecryptOne(const __m128i *keys, __m128i x) {
  x = _mm_xor_si128(x, keys[Rounds]);
  for (int r = Rounds - 1; r > 0; --r) x = _mm_aesdec_si128(x, keys[r]);
  return _mm_aesdeclast_si128(x, keys[0]);
}

template <int Rounds>
AESNI_INLINE void DecryptLanes(const __m128i *keys, __m128i *x) {
  for (size_t i = 0; i < kLanes; ++i) x[i] = _mm_xor_si128(x[i], keys[Rounds]);
  for (int r = Rounds - 1; r > 0; --r) {
    for (size_t i = 0; i < kLanes; ++i) x[i] = _mm_aesdec_si128(x[i], keys[r]);
  }
  for (size_t i = 0; i < kLanes; ++i) x[i] = _mm_aesdeclast_si128(x[i], keys[0]);
}

// Tweak times alpha: the 128-bit little-endian value shifted left by one; the bit leaving position 127
// comes back as 0x87 in the lowest byte, every other dword's top bit moves into the next dword's bit 0.
AESNI_INLINE __m128i TimesAlpha(__m128i t) {
  __m128i carries = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x93);
  carries = _mm_and_si128(carries, _mm_set_epi32(1, 1, 1, 0x87));
  return _mm_xor_si128(_mm_add_epi32(t, t), carries);
}

template <int Rounds>
AESNI_TARGET void CbcDecrypt(const AesKeySchedule *schedule, const uint8_t *iv, const uint8_t *input,
                             uint8_t *output, size_t blocks) {
  __m128i keys[Rounds + 1];
  LoadKeys<Rounds>(schedule, keys);
  __m128i previous = Load(iv);
  // The ciphertext is loaded a second time for the chaining XOR rather than kept in registers, which leaves
  // the registers to the blocks and the round keys. The barrier keeps the compiler from merging the two
  // loads. Every ciphertext block of a step is loaded before any plaintext is stored, so in place is safe.
  while (blocks >= kLanes) {
    __m128i x[kLanes];
    for (size_t i = 0; i < kLanes; ++i) x[i] = Load(input + 16 * i);
    DecryptLanes<Rounds>(keys, x);
    __asm__ volatile("" ::: "memory");
    x[0] = _mm_xor_si128(x[0], previous);
    for (size_t i = 1; i < kLanes; ++i) x[i] = _mm_xor_si128(x[i], Load(input + 16 * (i - 1)));
    previous = Load(input + 16 * (kLanes - 1));
    for (size_t i = 0; i < kLanes; ++i) Store(output + 16 * i, x[i]);
    input += 16 * kLanes;
    output += 16 * kLanes;
    blocks -= kLanes;
  }
  while (blocks--) {
    const __m128i c = Load(input);
    Store(output, _mm_xor_si128(DecryptOne<Rounds>(keys, c), previous));
    previous = c;
    input += 16;
    output += 16;
  }
  SecureZeroMemory(keys, sizeof keys);
}

template <int Rounds>
AESNI_TARGET void XtsDecrypt(const AesKeySchedule *schedule, uint8_t *tweak, const uint8_t *input, uint8_t *output,
                             size_t blocks) {
  __m128i keys[Rounds + 1];
  LoadKeys<Rounds>(schedule, keys);
  __m128i t = Load(tweak);
  while (blocks >= kLanes) {
    __m128i tweaks[kLanes], x[kLanes];
    for (size_t i = 0; i < kLanes; ++i) {
      tweaks[i] = t;
      t = TimesAlpha(t);
      x[i] = _mm_xor_si128(Load(input + 16 * i), tweaks[i]);
    }
    DecryptLanes<Rounds>(keys, x);
    for (size_t i = 0; i < kLanes; ++i) Store(output + 16 * i, _mm_xor_si128(x[i], tweaks[i]));
    input += 16 * kLanes;
    output += 16 * kLanes;
    blocks -= kLanes;
  }
  while (blocks--) {
    const __m128i x = DecryptOne<Rounds>(keys, _mm_xor_si128(Load(input), t));
    Store(output, _mm_xor_si128(x, t));
    t = TimesAlpha(t);
    input += 16;
    output += 16;
  }
  Store(tweak, t);
  SecureZeroMemory(keys, sizeof keys);
}

}  // namespace

AESNI_TARGET void AesNiEncryptBlock(const AesKeySchedule *schedule, const uint8_t *input, uint8_t *output) {
  const uint8_t *keys = reinterpret_cast<const uint8_t *>(schedule->RoundKeys);
  const uint32_t last = schedule->RoundsTimes16;
  __m128i x = _mm_xor_si128(Load(input), Load(keys));
  for (uint32_t offset = 16; offset < last; offset += 16) x = _mm_aesenc_si128(x, Load(keys + offset));
  Store(output, _mm_aesenclast_si128(x, Load(keys + last)));
  ClearScratchVectorRegisters();
}

AESNI_TARGET void AesNiDecryptBlock(const AesKeySchedule *schedule, const uint8_t *input, uint8_t *output) {
  const uint8_t *keys = reinterpret_cast<const uint8_t *>(schedule->RoundKeys);
  uint32_t offset = schedule->RoundsTimes16;
  __m128i x = _mm_xor_si128(Load(input), Load(keys + offset));
  for (offset -= 16; offset > 0; offset -= 16) x = _mm_aesdec_si128(x, Load(keys + offset));
  Store(output, _mm_aesdeclast_si128(x, Load(keys)));
  ClearScratchVectorRegisters();
}

void AesNiCbcDecrypt(const AesKeySchedule *schedule, const uint8_t *iv, const uint8_t *input, uint8_t *output,
                     size_t blocks) {
  switch (schedule->RoundsTimes16) {
    case 160: CbcDecrypt<10>(schedule, iv, input, output, blocks); break;
    case 192: CbcDecrypt<12>(schedule, iv, input, output, blocks); break;
    case 224: CbcDecrypt<14>(schedule, iv, input, output, blocks); break;
  }
  ClearScratchVectorRegisters();
}

void AesNiXtsDecryptBlocks(const AesKeySchedule *schedule, uint8_t *tweak, const uint8_t *input, uint8_t *output,
                           size_t blocks) {
  switch (schedule->RoundsTimes16) {
    case 160: XtsDecrypt<10>(schedule, tweak, input, output, blocks); break;
    case 192: XtsDecrypt<12>(schedule, tweak, input, output, blocks); break;
    case 224: XtsDecrypt<14>(schedule, tweak, input, output, blocks); break;
  }
  ClearScratchVectorRegisters();
}
