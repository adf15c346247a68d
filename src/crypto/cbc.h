// AES-CBC decryption of whole blocks (NIST SP 800-38A): P(i) = D(C(i)) XOR C(i-1), C(0) = iv.
#pragma once

#include <stdint.h>

#include "crypto/aes.h"

// Decrypts `blocks` 16-byte blocks from input to output under a decryption schedule; output may equal input.
// The IV is not written back: to continue a stream, pass the previous piece's last ciphertext block.
// Returns 0 (a count below 1 does nothing), or -1 on a bad schedule or a missing argument.
int AesCbcDecrypt(const uint8_t *input, const uint8_t *iv, int32_t blocks, uint8_t *output,
                  const AesKeySchedule *schedule);
