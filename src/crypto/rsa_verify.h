// RSA signature checks: PKCS#1 v1.5 (RFC 8017 section 8.2.2) with SHA-256 and the public exponent 65537. The
// encoded block the signature must open to is built whole from the digest and compared whole, so nothing of
// the signature is ever parsed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto/montgomery.h"

// 2048- to 4096-bit moduli.
constexpr size_t kRsaMinModulusBytes = 256;
constexpr size_t kRsaMaxModulusBytes = 512;

struct RsaPublicKey {
  size_t ModulusBytes;  // k: the length of every signature under this key
  MontgomeryModulus Modulus;
};

// The key of a big-endian modulus of `length` bytes. 0, or -1 when the length lies outside the bounds above,
// the first byte is 0 (the length would not be the key's) or the modulus is even.
int RsaPublicKeyInit(RsaPublicKey *key, const uint8_t *modulus, size_t length);

// 0 when `signature` (k bytes) is the key's PKCS#1 v1.5 signature over the SHA-256 digest `digest`; -1 when it
// is not, has another length or is not below the modulus.
int RsaVerifySha256(const RsaPublicKey *key, const uint8_t *digest, const uint8_t *signature, size_t length);
