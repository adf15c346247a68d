// AES key expansion (always table code) and the table path of the block transformations.
#include "crypto/aes.h"

#include "crypto/aes_paths.h"
#include "crypto/aes_tables.h"
#include "crypto/cpu_capabilities.h"
#include "lib/secure_zero.h"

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

namespace {

// One block as four column words. The round count is a template parameter so that the rounds unroll and the
// round keys are addressed at fixed offsets; that keeps the state, the temporaries and the table base in
// registers.
struct Words {
  uint32_t W0, W1, W2, W3;
};

inline Words LoadWords(const uint8_t *p) { return {Load32(p), Load32(p + 4), Load32(p + 8), Load32(p + 12)}; }

inline void StoreWords(uint8_t *p, const Words &w) {
  Store32(p, w.W0);
  Store32(p + 4, w.W1);
  Store32(p + 8, w.W2);
  Store32(p + 12, w.W3);
}

inline Words Xor(const Words &a, const Words &b) { return {a.W0 ^ b.W0, a.W1 ^ b.W1, a.W2 ^ b.W2, a.W3 ^ b.W3}; }

#define AES_BYTE0(x) ((x) & 0xFF)
#define AES_BYTE1(x) (((x) >> 8) & 0xFF)
#define AES_BYTE2(x) (((x) >> 16) & 0xFF)
#define AES_BYTE3(x) ((x) >> 24)

// Column j of the next state takes row i from column j + i (ShiftRows).
template <int Rounds>
__attribute__((always_inline)) inline Words EncryptWords(const uint32_t *rk, Words s) {
  const auto &t = kAesTables.Encrypt;
  const auto &l = kAesTables.EncryptLast;
  uint32_t s0 = s.W0 ^ rk[0], s1 = s.W1 ^ rk[1], s2 = s.W2 ^ rk[2], s3 = s.W3 ^ rk[3];
#pragma clang loop unroll(full)
  for (int r = 1; r < Rounds; ++r) {
    const uint32_t *k = rk + 4 * r;
    const uint32_t t0 = t[0][AES_BYTE0(s0)] ^ t[1][AES_BYTE1(s1)] ^ t[2][AES_BYTE2(s2)] ^ t[3][AES_BYTE3(s3)] ^ k[0];
    const uint32_t t1 = t[0][AES_BYTE0(s1)] ^ t[1][AES_BYTE1(s2)] ^ t[2][AES_BYTE2(s3)] ^ t[3][AES_BYTE3(s0)] ^ k[1];
    const uint32_t t2 = t[0][AES_BYTE0(s2)] ^ t[1][AES_BYTE1(s3)] ^ t[2][AES_BYTE2(s0)] ^ t[3][AES_BYTE3(s1)] ^ k[2];
    const uint32_t t3 = t[0][AES_BYTE0(s3)] ^ t[1][AES_BYTE1(s0)] ^ t[2][AES_BYTE2(s1)] ^ t[3][AES_BYTE3(s2)] ^ k[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  const uint32_t *k = rk + 4 * Rounds;
  return {l[0][AES_BYTE0(s0)] ^ l[1][AES_BYTE1(s1)] ^ l[2][AES_BYTE2(s2)] ^ l[3][AES_BYTE3(s3)] ^ k[0],
          l[0][AES_BYTE0(s1)] ^ l[1][AES_BYTE1(s2)] ^ l[2][AES_BYTE2(s3)] ^ l[3][AES_BYTE3(s0)] ^ k[1],
          l[0][AES_BYTE0(s2)] ^ l[1][AES_BYTE1(s3)] ^ l[2][AES_BYTE2(s0)] ^ l[3][AES_BYTE3(s1)] ^ k[2],
          l[0][AES_BYTE0(s3)] ^ l[1][AES_BYTE1(s0)] ^ l[2][AES_BYTE2(s1)] ^ l[3][AES_BYTE3(s2)] ^ k[3]};
}

// Column j of the next state takes row i from column j - i (InvShiftRows); the round keys are used from the
// last back to the first.
template <int Rounds>
__attribute__((always_inline)) inline Words DecryptWords(const uint32_t *rk, Words s) {
  const auto &t = kAesTables.Decrypt;
  const auto &l = kAesTables.DecryptLast;
  const uint32_t *k = rk + 4 * Rounds;
  uint32_t s0 = s.W0 ^ k[0], s1 = s.W1 ^ k[1], s2 = s.W2 ^ k[2], s3 = s.W3 ^ k[3];
#pragma clang loop unroll(full)
  for (int r = Rounds - 1; r > 0; --r) {
    k = rk + 4 * r;
    const uint32_t t0 = t[0][AES_BYTE0(s0)] ^ t[1][AES_BYTE1(s3)] ^ t[2][AES_BYTE2(s2)] ^ t[3][AES_BYTE3(s1)] ^ k[0];
    const uint32_t t1 = t[0][AES_BYTE0(s1)] ^ t[1][AES_BYTE1(s0)] ^ t[2][AES_BYTE2(s3)] ^ t[3][AES_BYTE3(s2)] ^ k[1];
    const uint32_t t2 = t[0][AES_BYTE0(s2)] ^ t[1][AES_BYTE1(s1)] ^ t[2][AES_BYTE2(s0)] ^ t[3][AES_BYTE3(s3)] ^ k[2];
    const uint32_t t3 = t[0][AES_BYTE0(s3)] ^ t[1][AES_BYTE1(s2)] ^ t[2][AES_BYTE2(s1)] ^ t[3][AES_BYTE3(s0)] ^ k[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  return {l[0][AES_BYTE0(s0)] ^ l[1][AES_BYTE1(s3)] ^ l[2][AES_BYTE2(s2)] ^ l[3][AES_BYTE3(s1)] ^ rk[0],
          l[0][AES_BYTE0(s1)] ^ l[1][AES_BYTE1(s0)] ^ l[2][AES_BYTE2(s3)] ^ l[3][AES_BYTE3(s2)] ^ rk[1],
          l[0][AES_BYTE0(s2)] ^ l[1][AES_BYTE1(s1)] ^ l[2][AES_BYTE2(s0)] ^ l[3][AES_BYTE3(s3)] ^ rk[2],
          l[0][AES_BYTE0(s3)] ^ l[1][AES_BYTE1(s2)] ^ l[2][AES_BYTE2(s1)] ^ l[3][AES_BYTE3(s0)] ^ rk[3]};
}

// One inner round of the inverse cipher on four column words. Each source word is consumed byte by byte
// into the four output words it feeds (byte k of column i goes to column i + k), so that it dies as soon as
// it is read; with two blocks in flight everything then stays in registers.
__attribute__((always_inline)) inline void DecryptRound(const uint32_t *k, uint32_t &s0, uint32_t &s1, uint32_t &s2,
                                                        uint32_t &s3) {
  const auto &t = kAesTables.Decrypt;
  uint32_t t0 = k[0], t1 = k[1], t2 = k[2], t3 = k[3];
#define AES_SPREAD(s, a, b, c, d) \
  a ^= t[0][s & 0xFF];            \
  s >>= 8;                        \
  b ^= t[1][s & 0xFF];            \
  s >>= 8;                        \
  c ^= t[2][s & 0xFF];            \
  s >>= 8;                        \
  d ^= t[3][s]
  AES_SPREAD(s0, t0, t1, t2, t3);
  AES_SPREAD(s1, t1, t2, t3, t0);
  AES_SPREAD(s2, t2, t3, t0, t1);
  AES_SPREAD(s3, t3, t0, t1, t2);
#undef AES_SPREAD
  s0 = t0;
  s1 = t1;
  s2 = t2;
  s3 = t3;
}

__attribute__((always_inline)) inline Words DecryptLastRound(const uint32_t *k, uint32_t s0, uint32_t s1, uint32_t s2,
                                                             uint32_t s3) {
  const auto &l = kAesTables.DecryptLast;
  return {l[0][AES_BYTE0(s0)] ^ l[1][AES_BYTE1(s3)] ^ l[2][AES_BYTE2(s2)] ^ l[3][AES_BYTE3(s1)] ^ k[0],
          l[0][AES_BYTE0(s1)] ^ l[1][AES_BYTE1(s0)] ^ l[2][AES_BYTE2(s3)] ^ l[3][AES_BYTE3(s2)] ^ k[1],
          l[0][AES_BYTE0(s2)] ^ l[1][AES_BYTE1(s1)] ^ l[2][AES_BYTE2(s0)] ^ l[3][AES_BYTE3(s3)] ^ k[2],
          l[0][AES_BYTE0(s3)] ^ l[1][AES_BYTE1(s2)] ^ l[2][AES_BYTE2(s1)] ^ l[3][AES_BYTE3(s0)] ^ k[3]};
}

// Two independent blocks, one round of each in turn: a single block waits on every round's table loads, and
// the processor overlaps the two chains.
template <int Rounds>
__attribute__((always_inline)) inline void DecryptWordsTwice(const uint32_t *rk, Words &a, Words &b) {
  const uint32_t *k = rk + 4 * Rounds;
  uint32_t a0 = a.W0 ^ k[0], a1 = a.W1 ^ k[1], a2 = a.W2 ^ k[2], a3 = a.W3 ^ k[3];
  uint32_t b0 = b.W0 ^ k[0], b1 = b.W1 ^ k[1], b2 = b.W2 ^ k[2], b3 = b.W3 ^ k[3];
#pragma clang loop unroll(full)
  for (int r = Rounds - 1; r > 0; --r) {
    DecryptRound(rk + 4 * r, a0, a1, a2, a3);
    __asm__ volatile("" ::: "memory");
    DecryptRound(rk + 4 * r, b0, b1, b2, b3);
    __asm__ volatile("" ::: "memory");
  }
  a = DecryptLastRound(rk, a0, a1, a2, a3);
  b = DecryptLastRound(rk, b0, b1, b2, b3);
}

// The bulk loops work on a copy of the round keys in their own frame: the keys are then addressed from the
// stack pointer, which leaves one more register for the two blocks in flight.
template <int Rounds>
void CbcDecryptWords(const uint32_t *schedule, const uint8_t *iv, const uint8_t *input, uint8_t *output,
                     size_t blocks) {
  uint32_t rk[4 * (Rounds + 1)];
  __builtin_memcpy(rk, schedule, sizeof rk);
  // The chaining block waits in memory rather than in registers while the two blocks are decrypted.
  uint8_t previous[16];
  __builtin_memcpy(previous, iv, 16);
  __asm__ volatile("" : : "r"(previous) : "memory");
  for (; blocks >= 2; blocks -= 2, input += 32, output += 32) {
    Words p0 = LoadWords(input), p1 = LoadWords(input + 16);
    DecryptWordsTwice<Rounds>(rk, p0, p1);
    // Ciphertext is read again only now, and each block before the plaintext that may overwrite it.
    p0 = Xor(p0, LoadWords(previous));
    p1 = Xor(p1, LoadWords(input));
    __builtin_memcpy(previous, input + 16, 16);
    StoreWords(output, p0);
    StoreWords(output + 16, p1);
  }
  Words chain = LoadWords(previous);
  for (; blocks; --blocks, input += 16, output += 16) {
    // The ciphertext is read before its plaintext is stored, for in-place use.
    const Words c = LoadWords(input);
    StoreWords(output, Xor(DecryptWords<Rounds>(rk, c), chain));
    chain = c;
  }
  SecureZeroMemory(rk, sizeof rk);
}

// Tweak times alpha on the tweak as four little-endian words.
inline Words TimesAlpha(const Words &t) {
  const uint32_t carry = t.W3 >> 31;
  return {(t.W0 << 1) ^ (0x87 & (0u - carry)), (t.W1 << 1) | (t.W0 >> 31), (t.W2 << 1) | (t.W1 >> 31),
          (t.W3 << 1) | (t.W2 >> 31)};
}

template <int Rounds>
void XtsDecryptWords(const uint32_t *schedule, uint8_t *tweak, const uint8_t *input, uint8_t *output,
                     size_t blocks) {
  uint32_t rk[4 * (Rounds + 1)];
  __builtin_memcpy(rk, schedule, sizeof rk);
  // The two tweaks of a step wait in memory rather than in registers while the blocks are decrypted.
  uint8_t tweaks[32];
  __builtin_memcpy(tweaks, tweak, 16);
  __asm__ volatile("" : : "r"(tweaks) : "memory");
  for (; blocks >= 2; blocks -= 2, input += 32, output += 32) {
    const Words t0 = LoadWords(tweaks);
    const Words t1 = TimesAlpha(t0);
    StoreWords(tweaks + 16, t1);
    Words p0 = Xor(LoadWords(input), t0), p1 = Xor(LoadWords(input + 16), t1);
    DecryptWordsTwice<Rounds>(rk, p0, p1);
    StoreWords(output, Xor(p0, LoadWords(tweaks)));
    const Words t1Again = LoadWords(tweaks + 16);
    StoreWords(output + 16, Xor(p1, t1Again));
    StoreWords(tweaks, TimesAlpha(t1Again));
  }
  Words t = LoadWords(tweaks);
  for (; blocks; --blocks, input += 16, output += 16) {
    StoreWords(output, Xor(DecryptWords<Rounds>(rk, Xor(LoadWords(input), t)), t));
    t = TimesAlpha(t);
  }
  StoreWords(tweak, t);
  SecureZeroMemory(rk, sizeof rk);
  SecureZeroMemory(tweaks, sizeof tweaks);
}

#undef AES_BYTE0
#undef AES_BYTE1
#undef AES_BYTE2
#undef AES_BYTE3

}  // namespace

void AesTablesEncryptBlock(const AesKeySchedule *schedule, const uint8_t *input, uint8_t *output) {
  const uint32_t *rk = schedule->RoundKeys;
  const Words in = LoadWords(input);
  switch (schedule->RoundsTimes16) {
    case 160: StoreWords(output, EncryptWords<10>(rk, in)); break;
    case 192: StoreWords(output, EncryptWords<12>(rk, in)); break;
    case 224: StoreWords(output, EncryptWords<14>(rk, in)); break;
  }
}

void AesTablesDecryptBlock(const AesKeySchedule *schedule, const uint8_t *input, uint8_t *output) {
  const uint32_t *rk = schedule->RoundKeys;
  const Words in = LoadWords(input);
  switch (schedule->RoundsTimes16) {
    case 160: StoreWords(output, DecryptWords<10>(rk, in)); break;
    case 192: StoreWords(output, DecryptWords<12>(rk, in)); break;
    case 224: StoreWords(output, DecryptWords<14>(rk, in)); break;
  }
}

void AesTablesCbcDecrypt(const AesKeySchedule *schedule, const uint8_t *iv, const uint8_t *input, uint8_t *output,
                         size_t blocks) {
  const uint32_t *rk = schedule->RoundKeys;
  switch (schedule->RoundsTimes16) {
    case 160: CbcDecryptWords<10>(rk, iv, input, output, blocks); break;
    case 192: CbcDecryptWords<12>(rk, iv, input, output, blocks); break;
    case 224: CbcDecryptWords<14>(rk, iv, input, output, blocks); break;
  }
}

void AesTablesXtsDecryptBlocks(const AesKeySchedule *schedule, uint8_t *tweak, const uint8_t *input,
                               uint8_t *output, size_t blocks) {
  const uint32_t *rk = schedule->RoundKeys;
  switch (schedule->RoundsTimes16) {
    case 160: XtsDecryptWords<10>(rk, tweak, input, output, blocks); break;
    case 192: XtsDecryptWords<12>(rk, tweak, input, output, blocks); break;
    case 224: XtsDecryptWords<14>(rk, tweak, input, output, blocks); break;
  }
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
