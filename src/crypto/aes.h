// AES (FIPS-197): key schedules for both directions and single-block operations.
//
// Every block operation runs on the AES instructions when CpuCapabilities has kCpuCapabilityAes, and on lookup
// tables otherwise; both take the same schedules and give the same results.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct AesKeySchedule {
  // Round keys as 32-bit words whose memory bytes are the round-key bytes in order, room for AES-256.
  uint32_t RoundKeys[60];
  // 16 times the number of rounds (160, 192 or 224): the byte position of the last round key.
  uint32_t RoundsTimes16;
};

// Encryption schedule: the expanded key in order. Decryption schedule: the equivalent inverse cipher's keys,
// the same round keys in the same order with InvMixColumns applied to all but the first and the last.
//
// keyLength is a byte count (16, 24, 32) or, above 127, a bit count (128, 192, 256).
// Returns 0, or -1 for any other length or a missing argument.
int AesEncryptKey(const uint8_t *key, uint32_t keyLength, AesKeySchedule *schedule);
int AesDecryptKey(const uint8_t *key, uint32_t keyLength, AesKeySchedule *schedule);
int AesDecryptKey128(const uint8_t *key, AesKeySchedule *schedule);

// One 16-byte block; input and output may be the same buffer.
// Returns 0, or -1 when the schedule's RoundsTimes16 is not 160, 192 or 224 or an argument is missing.
int AesEncryptBlock(const uint8_t *input, uint8_t *output, const AesKeySchedule *schedule);
int AesDecryptBlock(const uint8_t *input, uint8_t *output, const AesKeySchedule *schedule);
