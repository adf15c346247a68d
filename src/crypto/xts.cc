/*
 * Decrypts AES-XTS data in two stages: XtsStart expands both keys into a context, then XtsDecrypt
 * encrypts the caller's tweak under key 2 and uses it to decrypt the data under key 1. Whole
 * blocks go in bulk to the AES-instruction or table code, chosen by CpuCapabilities. When the
 * length is not a multiple of 16, the last full block is held back and handled together with the
 * partial one. XtsDecrypt only reads the context, so one context can serve several calls.
 */
#include "crypto/xts.h"

#include "crypto/aes_paths.h"
#include "crypto/cpu_capabilities.h"
#include "lib/secure_zero.h"

namespace {

// Doubles the tweak in GF(2^128), reading its 16 bytes as a little-endian number: shift left by
// one and, if bit 127 falls out, XOR 0x87 into the low byte. A tweak with only bit 127 set (byte
// 15 = 0x80) becomes 0x87 in byte 0 and zeros elsewhere.
void TimesAlpha(uint8_t *t) {
  uint64_t lo, hi;
  __builtin_memcpy(&lo, t, 8);
  __builtin_memcpy(&hi, t + 8, 8);
  const uint64_t carry = hi >> 63;
  // The top bit of lo has to move into hi before lo itself is shifted.
  hi = (hi << 1) | (lo >> 63);
  lo = (lo << 1) ^ (carry * 0x87);
  __builtin_memcpy(t, &lo, 8);
  __builtin_memcpy(t + 8, &hi, 8);
}

// P = D1(C XOR T) XOR T for one block; input and output may be the same. `scratch` is the caller's to wipe.
void DecryptBlock(const AesKeySchedule *schedule, const uint8_t *tweak, const uint8_t *input, uint8_t *output,
                  bool instructions, uint8_t *scratch) {
  for (int i = 0; i < 16; ++i) scratch[i] = input[i] ^ tweak[i];
  if (instructions) {
    AesNiDecryptBlock(schedule, scratch, scratch);
  } else {
    AesTablesDecryptBlock(schedule, scratch, scratch);
  }
  for (int i = 0; i < 16; ++i) output[i] = scratch[i] ^ tweak[i];
}

void DecryptBlocks(const AesKeySchedule *schedule, uint8_t *tweak, const uint8_t *input, uint8_t *output,
                   uint64_t blocks, bool instructions) {
  if (instructions) {
    AesNiXtsDecryptBlocks(schedule, tweak, input, output, static_cast<size_t>(blocks));
    return;
  }
  AesTablesXtsDecryptBlocks(schedule, tweak, input, output, static_cast<size_t>(blocks));
}

}  // namespace

int XtsStart(uint32_t cipher, const uint8_t *iv, const uint8_t *key1, uint32_t keyLength, const uint8_t *key2,
             uint32_t tweakLength, uint32_t rounds, uint32_t options, XtsContext *context) {
  if (!key1 || !key2 || !context) return kXtsInvalid;
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) return kXtsKeySize;
  // A failure part-way leaves the schedules already expanded in the context, so the caller must
  // wipe it after an error too.
  if (AesDecryptKey(key1, keyLength, &context->DataDecrypt) != 0 ||
      AesEncryptKey(key1, keyLength, &context->DataEncrypt) != 0 ||
      AesDecryptKey(key2, keyLength, &context->TweakDecrypt) != 0 ||
      AesEncryptKey(key2, keyLength, &context->TweakEncrypt) != 0) {
    return kXtsFailed;
  }
  context->CipherIndex = cipher;
  return 0;
}

int XtsDecrypt(const uint8_t *ciphertext, uint64_t length, uint8_t *plaintext, const uint8_t *tweak,
               const XtsContext *context) {
  if (!ciphertext || !plaintext || !tweak || !context) return kXtsFailed;
  if (length < 16) return kXtsInvalid;
  uint8_t t[16];
  // The tweak is encrypted even though the data is decrypted; XTS uses key 2 in the forward
  // direction both ways.
  if (AesEncryptBlock(tweak, t, &context->TweakEncrypt) != 0) return kXtsKeySize;
  const AesKeySchedule *data = &context->DataDecrypt;
  // The block helpers return no status, so a bad schedule has to be caught before they run.
  if (!AesScheduleIsValid(data)) {
    SecureZeroMemory(t, sizeof t);
    return -1;
  }
  const bool instructions = (CpuCapabilities & kCpuCapabilityAes) != 0;
  const uint64_t whole = length / 16;
  const uint32_t r = static_cast<uint32_t>(length % 16);
  // For 40 bytes, whole is 2 and r is 8, so one block is decrypted here and one held back. The
  // call must leave t advanced past the blocks it handled, because the code below takes it as the
  // current tweak.
  DecryptBlocks(data, t, ciphertext, plaintext, r ? whole - 1 : whole, instructions);
  if (r) {
    // Ciphertext stealing. The last full ciphertext block is decrypted under the next tweak; its head is the
    // partial plaintext, its tail completes the partial ciphertext, which decrypts under the current tweak.
    const uint64_t last = 16 * (whole - 1);
    uint8_t t2[16], pp[16], cc[16], scratch[16];
    __builtin_memcpy(t2, t, 16);
    TimesAlpha(t2);
    DecryptBlock(data, t2, ciphertext + last, pp, instructions, scratch);
    __builtin_memcpy(cc, ciphertext + last + 16, r);
    __builtin_memcpy(cc + r, pp + r, 16 - r);
    // The partial ciphertext was copied to cc first; with plaintext equal to ciphertext, this
    // write destroys it.
    __builtin_memcpy(plaintext + last + 16, pp, r);
    DecryptBlock(data, t, cc, plaintext + last, instructions, scratch);
    SecureZeroMemory(scratch, sizeof scratch);
    SecureZeroMemory(t2, sizeof t2);
    SecureZeroMemory(pp, sizeof pp);
    SecureZeroMemory(cc, sizeof cc);
  }
  SecureZeroMemory(t, sizeof t);
  return 0;
}

void XtsDone(XtsContext *context) {}
