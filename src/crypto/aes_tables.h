// The AES lookup tables. Words are packed with byte 0 of a column in the low byte, the order in which the
// table path loads blocks and round keys from memory.
#pragma once

#include <stdint.h>

struct AesTables {
  uint8_t SBox[256];
  uint8_t InverseSBox[256];
  // S-box combined with MixColumns, one table per byte rotation.
  uint32_t Encrypt[4][256];
  // The S-box byte alone, placed at byte position k of the word.
  uint32_t EncryptLast[4][256];
  // Inverse S-box combined with InvMixColumns, one table per byte rotation.
  uint32_t Decrypt[4][256];
  uint32_t DecryptLast[4][256];
  // InvMixColumns of a single byte in position k, for building decryption schedules.
  uint32_t InverseMixColumns[4][256];
  uint8_t RoundConstants[10];
};

extern const AesTables kAesTables;
