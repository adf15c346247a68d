// AES key unwrapping (RFC 3394 section 2.2.2, index-based form) under a 128-bit key-encrypting key.
#pragma once

#include <stdint.h>

constexpr uint32_t kKeyWrapAlgorithmRfc3394 = 1;
constexpr uint32_t kKeyWrapDefaultIvLength = 8;
extern const uint8_t kKeyWrapDefaultIv[kKeyWrapDefaultIvLength];  // A6 A6 A6 A6 A6 A6 A6 A6

// The largest wrapped input: five 8-byte blocks, the integrity value and a 256-bit key.
constexpr uint32_t kKeyWrapMaxWrappedLength = 40;

// Unwraps wrappedLength bytes into output; *outputLength is the capacity on entry and the key length
// (wrappedLength - 8) on success. algorithm and ivLength are not examined; iv must hold 8 bytes.
// Returns 0, or -1 with the output untouched when: an argument is missing, the wrapped length is not a
// multiple of 8 or outside 16..40, the key-encrypting key is not 16 bytes, the capacity is below the key
// length, or the integrity value does not match iv.
int KeyUnwrap(uint32_t algorithm, const uint8_t *iv, uint32_t ivLength, const uint8_t *kek, uint32_t kekLength,
              const uint8_t *wrapped, uint32_t wrappedLength, uint8_t *output, uint32_t *outputLength);

// The key length a wrapped input of this length unwraps to (0 below 8 bytes).
uint32_t KeyUnwrappedSize(uint32_t algorithm, uint32_t wrappedLength);
