// The working buffers of a PBKDF2 derivation. Pbkdf2DeriveKey keeps them on its stack; they are open here so
// that a caller can supply them and see that they come back zeroed.
#pragma once

#include "crypto/hmac_state.h"
#include "crypto/pbkdf2.h"

struct Pbkdf2Work {
  uint8_t SaltBlock[kPbkdf2MaxSaltLength + 4];
  uint8_t U[kSha256DigestLength];
  uint8_t NextU[kSha256DigestLength];
  uint8_t Xor[kSha256DigestLength];
  HmacState Hmac;
  Sha256Context Scratch;
};

int Pbkdf2DeriveKeyWithWork(uint32_t algorithm, const uint8_t *password, size_t passwordLength, const uint8_t *salt,
                            size_t saltLength, uint32_t prf, uint32_t iterations, uint8_t *output,
                            size_t outputLength, Pbkdf2Work *work);
