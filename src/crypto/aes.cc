// AES key expansion (always table code) and the table path of the block transformations.
#include "crypto/aes.h"

#include "crypto/aes_paths.h"
#include "crypto/aes_tables.h"
#include "crypto/cpu_capabilities.h"

namespace {

inline uint32_t Load32(const uint8_t *p) {
  uint32_t w;
  __builtin_memcpy(&w, p, 4);
  return w;
}

inline void Store32(uint8_t *p, uint32_t w) { __builtin_memcpy(p, &w, 4); }

inline uint32_t SubWord(uint32_t w) {
  const uint8_t *s = kAesTables.SBox;
  return static_cast<uint32_t>(s[w & 0xFF]) | static_cast<uint32_t>(s[(w >> 8) & 0xFF]) << 8 |
         static_cast<uint32_t>(s[(w >> 16) & 0xFF]) << 16 | static_cast<uint32_t>(s[w >> 24]) << 24;
}

inline uint32_t InverseMixColumn(uint32_t w) {
  const auto &m = kAesTables.InverseMixColumns;
  return m[0][w & 0xFF] ^ m[1][(w >> 8) & 0xFF] ^ m[2][(w >> 16) & 0xFF] ^ m[3][w >> 24];
}

// Returns the number of key words (4, 6, 8), or 0 for a length that names no AES key.
uint32_t KeyWords(uint32_t keyLength) {
  const uint32_t bits = keyLength > 127 ? keyLength : keyLength * 8;
  switch (bits) {
    case 128: return 4;
    case 192: return 6;
    case 256: return 8;
    default: return 0;
  }
}

// FIPS-197 section 5.2, with the first key byte of each word in its low byte: RotWord is a right rotation.
void ExpandKey(const uint8_t *key, uint32_t nk, AesKeySchedule *schedule) {
  const uint32_t rounds = nk + 6;
  const uint32_t total = 4 * (rounds + 1);
  uint32_t *w = schedule->RoundKeys;
  for (uint32_t i = 0; i < nk; ++i) w[i] = Load32(key + 4 * i);
  for (uint32_t i = nk; i < total; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      temp = SubWord((temp >> 8) | (temp << 24)) ^ kAesTables.RoundConstants[i / nk - 1];
    } else if (nk > 6 && i % nk == 4) {
      temp = SubWord(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  for (uint32_t i = total; i < 60; ++i) w[i] = 0;
  schedule->RoundsTimes16 = rounds * 16;
}

}  // namespace

bool AesScheduleIsValid(const AesKeySchedule *schedule) {
  const uint32_t r = schedule->RoundsTimes16;
  return r == 160 || r == 192 || r == 224;
}

int AesEncryptKey(const uint8_t *key, uint32_t keyLength, AesKeySchedule *schedule) {
  if (!key || !schedule) return -1;
  const uint32_t nk = KeyWords(keyLength);
  if (!nk) return -1;
  ExpandKey(key, nk, schedule);
  return 0;
}

int AesDecryptKey(const uint8_t *key, uint32_t keyLength, AesKeySchedule *schedule) {
  if (AesEncryptKey(key, keyLength, schedule) != 0) return -1;
  const uint32_t last = schedule->RoundsTimes16 / 4;
  for (uint32_t i = 4; i < last; ++i) schedule->RoundKeys[i] = InverseMixColumn(schedule->RoundKeys[i]);
  return 0;
}

int AesDecryptKey128(const uint8_t *key, AesKeySchedule *schedule) { return AesDecryptKey(key, 16, schedule); }

void AesTablesEncryptBlock(const AesKeySchedule *schedule, const uint8_t *input, uint8_t *output) {
  const auto &t = kAesTables.Encrypt;
  const auto &l = kAesTables.EncryptLast;
  const uint32_t *rk = schedule->RoundKeys;
  const uint32_t rounds = schedule->RoundsTimes16 / 16;
  uint32_t s0 = Load32(input) ^ rk[0];
  uint32_t s1 = Load32(input + 4) ^ rk[1];
  uint32_t s2 = Load32(input + 8) ^ rk[2];
  uint32_t s3 = Load32(input + 12) ^ rk[3];
  // Column j of the next state takes row i from column j + i (ShiftRows).
  for (uint32_t r = 1; r < rounds; ++r) {
    rk += 4;
    const uint32_t t0 = t[0][s0 & 0xFF] ^ t[1][(s1 >> 8) & 0xFF] ^ t[2][(s2 >> 16) & 0xFF] ^ t[3][s3 >> 24] ^ rk[0];
    const uint32_t t1 = t[0][s1 & 0xFF] ^ t[1][(s2 >> 8) & 0xFF] ^ t[2][(s3 >> 16) & 0xFF] ^ t[3][s0 >> 24] ^ rk[1];
    const uint32_t t2 = t[0][s2 & 0xFF] ^ t[1][(s3 >> 8) & 0xFF] ^ t[2][(s0 >> 16) & 0xFF] ^ t[3][s1 >> 24] ^ rk[2];
    const uint32_t t3 = t[0][s3 & 0xFF] ^ t[1][(s0 >> 8) & 0xFF] ^ t[2][(s1 >> 16) & 0xFF] ^ t[3][s2 >> 24] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  Store32(output, l[0][s0 & 0xFF] ^ l[1][(s1 >> 8) & 0xFF] ^ l[2][(s2 >> 16) & 0xFF] ^ l[3][s3 >> 24] ^ rk[0]);
  Store32(output + 4, l[0][s1 & 0xFF] ^ l[1][(s2 >> 8) & 0xFF] ^ l[2][(s3 >> 16) & 0xFF] ^ l[3][s0 >> 24] ^ rk[1]);
  Store32(output + 8, l[0][s2 & 0xFF] ^ l[1][(s3 >> 8) & 0xFF] ^ l[2][(s0 >> 16) & 0xFF] ^ l[3][s1 >> 24] ^ rk[2]);
  Store32(output + 12, l[0][s3 & 0xFF] ^ l[1][(s0 >> 8) & 0xFF] ^ l[2][(s1 >> 16) & 0xFF] ^ l[3][s2 >> 24] ^ rk[3]);
}

void AesTablesDecryptBlock(const AesKeySchedule *schedule, const uint8_t *input, uint8_t *output) {
  const auto &t = kAesTables.Decrypt;
  const auto &l = kAesTables.DecryptLast;
  const uint32_t *rk = schedule->RoundKeys + schedule->RoundsTimes16 / 4;
  const uint32_t rounds = schedule->RoundsTimes16 / 16;
  uint32_t s0 = Load32(input) ^ rk[0];
  uint32_t s1 = Load32(input + 4) ^ rk[1];
  uint32_t s2 = Load32(input + 8) ^ rk[2];
  uint32_t s3 = Load32(input + 12) ^ rk[3];
  // Column j of the next state takes row i from column j - i (InvShiftRows).
  for (uint32_t r = 1; r < rounds; ++r) {
    rk -= 4;
    const uint32_t t0 = t[0][s0 & 0xFF] ^ t[1][(s3 >> 8) & 0xFF] ^ t[2][(s2 >> 16) & 0xFF] ^ t[3][s1 >> 24] ^ rk[0];
    const uint32_t t1 = t[0][s1 & 0xFF] ^ t[1][(s0 >> 8) & 0xFF] ^ t[2][(s3 >> 16) & 0xFF] ^ t[3][s2 >> 24] ^ rk[1];
    const uint32_t t2 = t[0][s2 & 0xFF] ^ t[1][(s1 >> 8) & 0xFF] ^ t[2][(s0 >> 16) & 0xFF] ^ t[3][s3 >> 24] ^ rk[2];
    const uint32_t t3 = t[0][s3 & 0xFF] ^ t[1][(s2 >> 8) & 0xFF] ^ t[2][(s1 >> 16) & 0xFF] ^ t[3][s0 >> 24] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk -= 4;
  Store32(output, l[0][s0 & 0xFF] ^ l[1][(s3 >> 8) & 0xFF] ^ l[2][(s2 >> 16) & 0xFF] ^ l[3][s1 >> 24] ^ rk[0]);
  Store32(output + 4, l[0][s1 & 0xFF] ^ l[1][(s0 >> 8) & 0xFF] ^ l[2][(s3 >> 16) & 0xFF] ^ l[3][s2 >> 24] ^ rk[1]);
  Store32(output + 8, l[0][s2 & 0xFF] ^ l[1][(s1 >> 8) & 0xFF] ^ l[2][(s0 >> 16) & 0xFF] ^ l[3][s3 >> 24] ^ rk[2]);
  Store32(output + 12, l[0][s3 & 0xFF] ^ l[1][(s2 >> 8) & 0xFF] ^ l[2][(s1 >> 16) & 0xFF] ^ l[3][s0 >> 24] ^ rk[3]);
}

int AesEncryptBlock(const uint8_t *input, uint8_t *output, const AesKeySchedule *schedule) {
  if (!input || !output || !schedule || !AesScheduleIsValid(schedule)) return -1;
  if (CpuCapabilities & kCpuCapabilityAes) {
    AesNiEncryptBlock(schedule, input, output);
  } else {
    AesTablesEncryptBlock(schedule, input, output);
  }
  return 0;
}

int AesDecryptBlock(const uint8_t *input, uint8_t *output, const AesKeySchedule *schedule) {
  if (!input || !output || !schedule || !AesScheduleIsValid(schedule)) return -1;
  if (CpuCapabilities & kCpuCapabilityAes) {
    AesNiDecryptBlock(schedule, input, output);
  } else {
    AesTablesDecryptBlock(schedule, input, output);
  }
  return 0;
}
