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

// Unoptimised builds (the sanitizer build among them) keep too few registers free for the assembly below;
// there the bulk loops take one block at a time through the plain code.
#if defined(__OPTIMIZE__)
#define AES_THREE_BLOCKS 1
#else
#define AES_THREE_BLOCKS 0
#endif

#if AES_THREE_BLOCKS
// The bulk loops decrypt three blocks at a time, each round of the three as one assembly step: the compiler's
// own schedule of these lookups spills state to the stack on every round, and a single block leaves the
// processor waiting on each round's loads.
//
// A word splits into its four table indices in five operations when it sits in eax, ebx, ecx or edx, whose
// second bytes are addressable (%h). The round takes the state into those four registers and builds the next
// state from the round key, words 0 and 1 in general registers and words 2 and 3 in vector registers: the
// vector unit's XORs leave the integer units to the index arithmetic, which bounds this loop. The first
// block's state stays in registers between rounds; the other two wait in memory. Byte k of column i feeds
// column i + k of the next state.
typedef uint32_t VectorWord __attribute__((vector_size(16)));

// One lookup XORed into next-state word N, general (G) or vector (X).
#define AES_XOR_G(N, OFFSET, I) "xorl " OFFSET "(%[t],%%r" I ",4), %[" N "]\n\t"
#define AES_XOR_X(N, OFFSET, I) "movd " OFFSET "(%[t],%%r" I ",4), %%xmm7\n\tpxor %%xmm7, %[" N "]\n\t"

// State word S (a, b, c or d) into four next-state words, through index register I (si or di).
#define AES_SPLIT(S, I, K0, N0, K1, N1, K2, N2, K3, N3)         \
  "movzbl %%" S "l, %%e" I "\n\t" AES_XOR_##K0(N0, "0", I)    \
  "movzbl %%" S "h, %%e" I "\n\t" AES_XOR_##K1(N1, "1024", I) \
  "shrl $16, %%e" S "x\n\t"                                    \
  "movzbl %%" S "l, %%e" I "\n\t" AES_XOR_##K2(N2, "2048", I) \
  "movzbl %%" S "h, %%e" I "\n\t" AES_XOR_##K3(N3, "3072", I)

// One block's round from eax..edx into N0..N3.
#define AES_ROUND(I, N0, N1, N2, N3)                    \
  "movl %[k0], %[" N0 "]\n\t"                           \
  "movl %[k1], %[" N1 "]\n\t"                           \
  "movd %[k2], %[" N2 "]\n\t"                           \
  "movd %[k3], %[" N3 "]\n\t"                           \
  AES_SPLIT("a", I, G, N0, G, N1, X, N2, X, N3)         \
  AES_SPLIT("b", I, G, N1, X, N2, X, N3, G, N0)         \
  AES_SPLIT("c", I, X, N2, X, N3, G, N0, G, N1)         \
  AES_SPLIT("d", I, X, N3, G, N0, G, N1, X, N2)

// A round of the block whose state is in memory M (operands M0..M3).
#define AES_MEMORY_ROUND(M)                             \
  "movl %[" M "0], %%eax\n\t"                           \
  "movl %[" M "1], %%ebx\n\t"                           \
  "movl %[" M "2], %%ecx\n\t"                           \
  "movl %[" M "3], %%edx\n\t"                           \
  AES_ROUND("di", "m0", "m1", "m2", "m3")               \
  "movl %[m0], %[" M "0]\n\t"                           \
  "movl %[m1], %[" M "1]\n\t"                           \
  "movd %[m2], %[" M "2]\n\t"                           \
  "movd %[m3], %[" M "3]\n\t"

#define AES_ROUND_THRICE                                \
  "movl %[a0], %%eax\n\t"                               \
  "movl %[a1], %%ebx\n\t"                               \
  "movd %[a2], %%ecx\n\t"                               \
  "movd %[a3], %%edx\n\t"                               \
  AES_ROUND("si", "a0", "a1", "a2", "a3")               \
  AES_MEMORY_ROUND("b")                                 \
  AES_MEMORY_ROUND("c")

static_assert(__builtin_offsetof(AesTables, DecryptLast) - __builtin_offsetof(AesTables, Decrypt) == 4096,
              "the last-round tables follow the inner-round tables");

// One round of the inverse cipher on three blocks with round key k: the first block's state is in a0..a3
// (words 2 and 3 in the low lane of a vector), the others' in bc, four words each. Last selects the
// last-round tables.
template <bool Last>
__attribute__((always_inline)) inline void InverseRoundThrice(const uint32_t *k, uint32_t &a0, uint32_t &a1,
                                                              VectorWord &a2, VectorWord &a3, uint32_t *bc) {
  uint32_t m0, m1;
  VectorWord m2, m3;
  __asm__(AES_ROUND_THRICE
          : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+x"(a2), [a3] "+x"(a3), [m0] "=&r"(m0), [m1] "=&r"(m1),
            [m2] "=&x"(m2), [m3] "=&x"(m3), [b0] "+m"(bc[0]), [b1] "+m"(bc[1]), [b2] "+m"(bc[2]), [b3] "+m"(bc[3]),
            [c0] "+m"(bc[4]), [c1] "+m"(bc[5]), [c2] "+m"(bc[6]), [c3] "+m"(bc[7])
          : [t] "r"(&kAesTables.Decrypt[0][0] + (Last ? 1024 : 0)), [k0] "m"(k[0]), [k1] "m"(k[1]),
            [k2] "m"(k[2]), [k3] "m"(k[3])
          : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "xmm7", "cc");
}

#undef AES_ROUND_THRICE
#undef AES_MEMORY_ROUND
#undef AES_ROUND
#undef AES_SPLIT
#undef AES_XOR_X
#undef AES_XOR_G

// Three blocks through the inverse cipher. The round keys rk are the caller's copy in its own frame, so that
// the assembly addresses them from the stack pointer and keeps every other register.
template <int Rounds>
__attribute__((always_inline)) inline void InverseCipherThrice(const uint32_t *rk, Words &a, Words &b, Words &c) {
  const uint32_t *k = rk + 4 * Rounds;
  uint32_t a0 = a.W0 ^ k[0], a1 = a.W1 ^ k[1];
  VectorWord a2 = {a.W2 ^ k[2], 0, 0, 0}, a3 = {a.W3 ^ k[3], 0, 0, 0};
  uint32_t bc[8] = {b.W0 ^ k[0], b.W1 ^ k[1], b.W2 ^ k[2], b.W3 ^ k[3],
                    c.W0 ^ k[0], c.W1 ^ k[1], c.W2 ^ k[2], c.W3 ^ k[3]};
#pragma clang loop unroll(full)
  for (int r = Rounds - 1; r > 0; --r) InverseRoundThrice<false>(rk + 4 * r, a0, a1, a2, a3, bc);
  InverseRoundThrice<true>(rk, a0, a1, a2, a3, bc);
  a = {a0, a1, a2[0], a3[0]};
  b = {bc[0], bc[1], bc[2], bc[3]};
  c = {bc[4], bc[5], bc[6], bc[7]};
}

#endif  // AES_THREE_BLOCKS

template <int Rounds>
__attribute__((hot)) void CbcDecryptWords(const uint32_t *schedule, const uint8_t *iv, const uint8_t *input,
                                          uint8_t *output, size_t blocks) {
  uint32_t rk[4 * (Rounds + 1)];
  __builtin_memcpy(rk, schedule, sizeof rk);
  Words chain = LoadWords(iv);
#if AES_THREE_BLOCKS
  for (; blocks >= 3; blocks -= 3, input += 48, output += 48) {
    Words p0 = LoadWords(input), p1 = LoadWords(input + 16), p2 = LoadWords(input + 32);
    const Words c2 = p2;
    InverseCipherThrice<Rounds>(rk, p0, p1, p2);
    // The ciphertext is read again only now, all of it before any plaintext that may overwrite it.
    p0 = Xor(p0, chain);
    p1 = Xor(p1, LoadWords(input));
    p2 = Xor(p2, LoadWords(input + 16));
    StoreWords(output, p0);
    StoreWords(output + 16, p1);
    StoreWords(output + 32, p2);
    chain = c2;
  }
#endif
  for (; blocks; --blocks, input += 16, output += 16) {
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
__attribute__((hot)) void XtsDecryptWords(const uint32_t *schedule, uint8_t *tweak, const uint8_t *input,
                                          uint8_t *output, size_t blocks) {
  uint32_t rk[4 * (Rounds + 1)];
  __builtin_memcpy(rk, schedule, sizeof rk);
  Words t = LoadWords(tweak);
#if AES_THREE_BLOCKS
  for (; blocks >= 3; blocks -= 3, input += 48, output += 48) {
    const Words t1 = TimesAlpha(t), t2 = TimesAlpha(t1);
    Words p0 = Xor(LoadWords(input), t), p1 = Xor(LoadWords(input + 16), t1), p2 = Xor(LoadWords(input + 32), t2);
    InverseCipherThrice<Rounds>(rk, p0, p1, p2);
    StoreWords(output, Xor(p0, t));
    StoreWords(output + 16, Xor(p1, t1));
    StoreWords(output + 32, Xor(p2, t2));
    t = TimesAlpha(t2);
  }
#endif
  for (; blocks; --blocks, input += 16, output += 16) {
    StoreWords(output, Xor(DecryptWords<Rounds>(rk, Xor(LoadWords(input), t)), t));
    t = TimesAlpha(t);
  }
  StoreWords(tweak, t);
  SecureZeroMemory(rk, sizeof rk);
}

#undef AES_THREE_BLOCKS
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
