// The little cryptography the restore stub needs to check the image: one AES-128 block decryption and CRC-32.
#pragma once

#include <stdint.h>

// Decrypts one 16-byte block with a 128-bit key (FIPS 197 inverse cipher).
void rs_aes128_decrypt_block(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
// CRC-32 (the reflected polynomial 0xEDB88320, as zlib computes it) of `size` bytes at `address`.
uint32_t rs_crc32(uintptr_t address, uint32_t size);
