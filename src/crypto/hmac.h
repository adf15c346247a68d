// HMAC (RFC 2104) over a digest descriptor. SHA-256 is the only digest behind one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto/sha256.h"

struct DigestDescriptor {
  uint32_t DigestLength;  // 32
  uint32_t BlockLength;   // 64
  void (*Start)(Sha256Context *context);
  void (*AddData)(Sha256Context *context, const void *data, size_t length);
  void (*Finish)(Sha256Context *context, uint8_t *digest);
};

extern const DigestDescriptor kSha256Digest;

// Fills `mac` with the descriptor's digest length of MAC over the message. Returns 0, or -1 when the
// descriptor or the output is missing, or a key or message with a non-zero length is missing.
int HmacCompute(const DigestDescriptor *digest, const uint8_t *key, size_t keyLength, const uint8_t *message,
                size_t messageLength, uint8_t *mac);
