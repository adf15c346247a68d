/*
 * Stretches a password and salt into the requested number of bytes, one 32-byte block at a time.
 * Pbkdf2DeriveKey lends a stack work area to Pbkdf2DeriveKeyWithWork, which checks the arguments,
 * keys the HMAC state, and builds each block by XORing a chain of MACs, each taken over the one
 * before. The work area is wiped after the last block has been copied out.
 */
#include "crypto/pbkdf2.h"

#include "crypto/pbkdf2_work.h"
#include "lib/secure_zero.h"

int Pbkdf2DeriveKeyWithWork(uint32_t algorithm, const uint8_t *password, size_t passwordLength, const uint8_t *salt,
                            size_t saltLength, uint32_t prf, uint32_t iterations, uint8_t *output,
                            size_t outputLength, Pbkdf2Work *work) {
  if (algorithm != kPbkdf2Algorithm || prf != kPbkdf2PrfHmacSha256 || iterations < 1 || outputLength < 1 ||
      saltLength < 1 || saltLength > kPbkdf2MaxSaltLength || !salt || !output || !work ||
      (!password && passwordLength)) {
    return -1;
  }
  const size_t hLen = kSha256DigestLength;
  // Rounds up: 32 bytes need 1 block, 33 need (33 + 31) / 32 = 2.
  const uint64_t blocks = (static_cast<uint64_t>(outputLength) + hLen - 1) / hLen;
  // The block number is four bytes wide.
  if (blocks > 0xFFFFFFFFull) return -1;

  // The output is cleared before the password and salt are read, so it must not overlap either of
  // them.
  __builtin_memset(output, 0, outputLength);
  // The password keys the PRF once; every U then costs one inner and one outer digest of a short message.
  HmacStart(&work->Hmac, &kSha256Digest, password, passwordLength);
  __builtin_memcpy(work->SaltBlock, salt, saltLength);
  for (uint64_t i = 1; i <= blocks; ++i) {
    // The block number follows the salt in big-endian order and starts at 1; block 258 appends 00
    // 00 01 02. Only these four bytes change from block to block, so one copy of the salt serves
    // them all.
    work->SaltBlock[saltLength] = static_cast<uint8_t>(i >> 24);
    work->SaltBlock[saltLength + 1] = static_cast<uint8_t>(i >> 16);
    work->SaltBlock[saltLength + 2] = static_cast<uint8_t>(i >> 8);
    work->SaltBlock[saltLength + 3] = static_cast<uint8_t>(i);
    HmacFinishMessage(&work->Hmac, work->SaltBlock, saltLength + 4, work->U, &work->Scratch);
    // Xor starts as the first U, so an iteration count of 1 skips the loop and yields that U
    // itself.
    __builtin_memcpy(work->Xor, work->U, hLen);
    // Counted from 1 below the bound, so that a count of 2^32 - 1 ends instead of wrapping k to 0.
    for (uint32_t k = 1; k < iterations; ++k) {
      HmacFinishMessage(&work->Hmac, work->U, hLen, work->NextU, &work->Scratch);
      for (size_t j = 0; j < hLen; ++j) work->Xor[j] ^= work->NextU[j];
      __builtin_memcpy(work->U, work->NextU, hLen);
    }
    const size_t offset = static_cast<size_t>(i - 1) * hLen;
    // The last block may be cut short: for 40 bytes, block 2 has offset 32 and take 8.
    const size_t take = outputLength - offset < hLen ? outputLength - offset : hLen;
    __builtin_memcpy(output + offset, work->Xor, take);
  }
  SecureZeroMemory(work, sizeof *work);
  return 0;
}

int Pbkdf2DeriveKey(uint32_t algorithm, const uint8_t *password, size_t passwordLength, const uint8_t *salt,
                    size_t saltLength, uint32_t prf, uint32_t iterations, uint8_t *output, size_t outputLength) {
  Pbkdf2Work work;
  return Pbkdf2DeriveKeyWithWork(algorithm, password, passwordLength, salt, saltLength, prf, iterations, output,
                                 outputLength, &work);
}
