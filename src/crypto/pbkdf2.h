// PBKDF2 (RFC 8018 section 5.2) with HMAC-SHA-256 as its pseudo-random function.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t kPbkdf2Algorithm = 2;
// PRF identifiers 1..5 name HMAC with SHA-1, SHA-224, SHA-256, SHA-384, SHA-512; only SHA-256 is present.
constexpr uint32_t kPbkdf2PrfHmacSha256 = 3;
// The salt and the 4-byte block number share one 132-byte buffer.
constexpr size_t kPbkdf2MaxSaltLength = 128;

// Derives outputLength bytes into output. Returns 0, or -1 (output untouched) unless the algorithm is 2, the
// PRF is 3, the iteration count, output length and salt length are at least 1, the salt fits its buffer and
// the buffers are given (the password may be missing only when its length is 0).
int Pbkdf2DeriveKey(uint32_t algorithm, const uint8_t *password, size_t passwordLength, const uint8_t *salt,
                    size_t saltLength, uint32_t prf, uint32_t iterations, uint8_t *output, size_t outputLength);
