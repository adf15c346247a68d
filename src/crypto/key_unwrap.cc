/*
 * Recovers a wrapped key by running the six wrapping passes backwards with single-block AES
 * decryption, and hands it over only if the recovered integrity value equals iv. KeyUnwrap lends a
 * stack work area to KeyUnwrapWithWork, which does the rest. Intermediate values stay in that work
 * area until the check has passed, so a mismatch leaves the caller's output as it was.
 */
#include "crypto/key_unwrap.h"

#include "crypto/key_unwrap_work.h"
#include "lib/secure_zero.h"

constinit const uint8_t kKeyWrapDefaultIv[kKeyWrapDefaultIvLength] = {0xA6, 0xA6, 0xA6, 0xA6,
                                                                      0xA6, 0xA6, 0xA6, 0xA6};

int KeyUnwrapWithWork(uint32_t algorithm, const uint8_t *iv, uint32_t ivLength, const uint8_t *kek,
                      uint32_t kekLength, const uint8_t *wrapped, uint32_t wrappedLength, uint8_t *output,
                      uint32_t *outputLength, KeyUnwrapWork *work) {
  if (!iv || !kek || !wrapped || !output || !outputLength || !work) return -1;
  // A length that is not a whole number of blocks would report key bytes that were never written.
  if (wrappedLength % 8 != 0 || wrappedLength < 16 || wrappedLength > kKeyWrapMaxWrappedLength) return -1;
  if (kekLength != 16) return -1;
  const uint32_t keyLength = wrappedLength - 8;
  if (*outputLength < keyLength) return -1;
  // The first 8-byte block is the integrity value, so 40 wrapped bytes give n = 4 key blocks and
  // 24 give n = 2.
  const uint32_t n = wrappedLength / 8 - 1;

  if (AesDecryptKey128(kek, &work->Schedule) != 0) return -1;
  __builtin_memcpy(work->A, wrapped, 8);
  __builtin_memcpy(work->R, wrapped + 8, keyLength);
  for (int j = 5; j >= 0; --j) {
    for (uint32_t i = n; i >= 1; --i) {
      // The step counter runs down from 6n to 1: with n = 4 the first step has j = 5, i = 4, t =
      // 24 and the last has j = 0, i = 1, t = 1. It is XORed in big-endian, so at these sizes only
      // the last byte of A changes.
      const uint64_t t = static_cast<uint64_t>(n) * static_cast<uint32_t>(j) + i;
      for (int b = 0; b < 8; ++b) work->B[b] = work->A[b] ^ static_cast<uint8_t>(t >> (56 - 8 * b));
      __builtin_memcpy(work->B + 8, work->R + 8 * (i - 1), 8);
      AesDecryptBlock(work->B, work->B, &work->Schedule);
      __builtin_memcpy(work->A, work->B, 8);
      __builtin_memcpy(work->R + 8 * (i - 1), work->B + 8, 8);
    }
  }
  // Compare every byte, so that the time taken does not tell how many matched.
  uint8_t difference = 0;
  for (int b = 0; b < 8; ++b) difference |= work->A[b] ^ iv[b];
  int result = -1;
  if (difference == 0) {
    // The wrapped bytes were copied into the work area at the start, so output may overlap
    // wrapped.
    __builtin_memcpy(output, work->R, keyLength);
    *outputLength = keyLength;
    result = 0;
  }
  SecureZeroMemory(work, sizeof *work);
  return result;
}

int KeyUnwrap(uint32_t algorithm, const uint8_t *iv, uint32_t ivLength, const uint8_t *kek, uint32_t kekLength,
              const uint8_t *wrapped, uint32_t wrappedLength, uint8_t *output, uint32_t *outputLength) {
  KeyUnwrapWork work;
  return KeyUnwrapWithWork(algorithm, iv, ivLength, kek, kekLength, wrapped, wrappedLength, output, outputLength,
                           &work);
}

// Plain subtraction without the checks of KeyUnwrap: 20 gives 12, although an input of 20 bytes is
// refused there.
uint32_t KeyUnwrappedSize(uint32_t algorithm, uint32_t wrappedLength) {
  return wrappedLength < 8 ? 0 : wrappedLength - 8;
}
