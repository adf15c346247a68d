#include "crypto/montgomery.h"

namespace {

using u128 = unsigned __int128;

// x = 2x mod N, for x below N.
void DoubleModulo(const MontgomeryModulus *m, uint64_t *x) {
  uint64_t carry = 0;
  for (size_t i = 0; i < m->Limbs; i++) {
    uint64_t next = x[i] >> 63;
    x[i] = (x[i] << 1) | carry;
    carry = next;
  }
  // 2x < 2N: one subtraction at most, needed when the shift carried out or the value reached N.
  bool subtract = carry != 0;
  if (!subtract) {
    subtract = true;  // equal to N counts as reaching it
    for (size_t i = m->Limbs; i-- > 0;) {
      if (x[i] != m->N[i]) {
        subtract = x[i] > m->N[i];
        break;
      }
    }
  }
  if (!subtract) return;
  uint64_t borrow = 0;
  for (size_t i = 0; i < m->Limbs; i++) {
    u128 d = static_cast<u128>(x[i]) - m->N[i] - borrow;
    x[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
}

// out = t - N when t (limbs words and a top bit) is at least N, else t: a select, not a branch.
void SubtractIfAtLeast(const MontgomeryModulus *m, const uint64_t *t, uint64_t top, uint64_t *out) {
  uint64_t d[kMontgomeryMaxLimbs];
  uint64_t borrow = 0;
  for (size_t j = 0; j < m->Limbs; j++) {
    u128 diff = static_cast<u128>(t[j]) - m->N[j] - borrow;
    d[j] = static_cast<uint64_t>(diff);
    borrow = static_cast<uint64_t>(diff >> 64) & 1;
  }
  const uint64_t keep_t = 0 - static_cast<uint64_t>(top < borrow);
  for (size_t j = 0; j < m->Limbs; j++) out[j] = (t[j] & keep_t) | (d[j] & ~keep_t);
}

}  // namespace

int MontgomeryModulusInit(MontgomeryModulus *m, const uint64_t *n, size_t limbs) {
  if (!m || !n || limbs == 0 || limbs > kMontgomeryMaxLimbs || (n[0] & 1) == 0 || n[limbs - 1] == 0 ||
      (limbs == 1 && n[0] == 1))
    return -1;
  m->Limbs = limbs;
  for (size_t i = 0; i < kMontgomeryMaxLimbs; i++) m->N[i] = i < limbs ? n[i] : 0;

  // Newton's iteration doubles the correct low bits of the inverse each step; an odd n is its own inverse
  // modulo 8, so five steps give all 64.
  uint64_t inverse = n[0];
  for (int i = 0; i < 5; i++) inverse *= 2 - n[0] * inverse;
  m->N0Inv = 0 - inverse;

  // R mod N: the top bit of N alone lies below N; doubling it up to bit 64 * limbs reduces as it goes.
  unsigned top_bits = 64 - __builtin_clzll(n[limbs - 1]);
  size_t bits = 64 * (limbs - 1) + top_bits;
  uint64_t x[kMontgomeryMaxLimbs] = {};
  x[(bits - 1) / 64] = 1ull << ((bits - 1) % 64);
  for (size_t i = bits - 1; i < 64 * limbs; i++) DoubleModulo(m, x);

  // x is now the Montgomery form of 1; with R = 2^(d * 2^k), d odd, doubling it d times gives that of 2^d, and k
  // Montgomery squarings then that of 2^(d * 2^k) = R, which is R^2 mod N.
  size_t d = 64 * limbs;
  unsigned k = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    k++;
  }
  for (size_t i = 0; i < d; i++) DoubleModulo(m, x);
  for (unsigned i = 0; i < k; i++) MontgomerySquare(m, x, x);
  for (size_t i = 0; i < kMontgomeryMaxLimbs; i++) m->RR[i] = i < limbs ? x[i] : 0;
  return 0;
}

// The word-product loops are unrolled four times: the carry chains of neighbouring words then overlap, which
// makes a signature check about a tenth faster.

// Coarsely integrated operand scanning: one row of a * b[i] and one reduction step per limb of b, so the
// running sum stays at limbs + 2 words.
void MontgomeryMultiply(const MontgomeryModulus *m, const uint64_t *a, const uint64_t *b, uint64_t *out) {
  const size_t s = m->Limbs;
  const uint64_t *n = m->N;
  uint64_t t[kMontgomeryMaxLimbs + 2] = {};
  for (size_t i = 0; i < s; i++) {
    const uint64_t bi = b[i];
    uint64_t carry = 0;
#pragma clang loop unroll_count(4)
    for (size_t j = 0; j < s; j++) {
      u128 p = static_cast<u128>(a[j]) * bi + t[j] + carry;
      t[j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    u128 sum = static_cast<u128>(t[s]) + carry;
    t[s] = static_cast<uint64_t>(sum);
    t[s + 1] = static_cast<uint64_t>(sum >> 64);

    // Adding q * N clears the low word; dropping it divides by 2^64.
    const uint64_t q = t[0] * m->N0Inv;
    u128 p = static_cast<u128>(q) * n[0] + t[0];
    carry = static_cast<uint64_t>(p >> 64);
#pragma clang loop unroll_count(4)
    for (size_t j = 1; j < s; j++) {
      p = static_cast<u128>(q) * n[j] + t[j] + carry;
      t[j - 1] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    sum = static_cast<u128>(t[s]) + carry;
    t[s - 1] = static_cast<uint64_t>(sum);
    t[s] = t[s + 1] + static_cast<uint64_t>(sum >> 64);
  }

  // t < 2N.
  SubtractIfAtLeast(m, t, t[s], out);
}

// The whole square first (cross products once, doubled, then the squares of the words on the diagonal), then
// one reduction step per word.
void MontgomerySquare(const MontgomeryModulus *m, const uint64_t *a, uint64_t *out) {
  const size_t s = m->Limbs;
  const uint64_t *n = m->N;
  uint64_t t[2 * kMontgomeryMaxLimbs] = {};
  for (size_t i = 0; i + 1 < s; i++) {
    const uint64_t ai = a[i];
    uint64_t carry = 0;
#pragma clang loop unroll_count(4)
    for (size_t j = i + 1; j < s; j++) {
      u128 p = static_cast<u128>(ai) * a[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    t[i + s] = carry;
  }
  uint64_t shifted_out = 0;
  for (size_t i = 0; i < 2 * s; i++) {
    uint64_t next = t[i] >> 63;
    t[i] = (t[i] << 1) | shifted_out;
    shifted_out = next;
  }
  uint64_t carry = 0;
  for (size_t i = 0; i < s; i++) {
    u128 p = static_cast<u128>(a[i]) * a[i];
    u128 low = static_cast<u128>(t[2 * i]) + static_cast<uint64_t>(p) + carry;
    t[2 * i] = static_cast<uint64_t>(low);
    u128 high = static_cast<u128>(t[2 * i + 1]) + static_cast<uint64_t>(p >> 64) + static_cast<uint64_t>(low >> 64);
    t[2 * i + 1] = static_cast<uint64_t>(high);
    carry = static_cast<uint64_t>(high >> 64);
  }

  // a^2 < N^2 fits 2s words; each step adds q * N at word i, which clears it, and carries into the words above.
  uint64_t top = 0;
  for (size_t i = 0; i < s; i++) {
    const uint64_t q = t[i] * m->N0Inv;
    uint64_t c = 0;
#pragma clang loop unroll_count(4)
    for (size_t j = 0; j < s; j++) {
      u128 p = static_cast<u128>(q) * n[j] + t[i + j] + c;
      t[i + j] = static_cast<uint64_t>(p);
      c = static_cast<uint64_t>(p >> 64);
    }
    u128 sum = static_cast<u128>(t[i + s]) + c + top;
    t[i + s] = static_cast<uint64_t>(sum);
    top = static_cast<uint64_t>(sum >> 64);
  }
  // (a^2 + Q N) / R < 2N.
  SubtractIfAtLeast(m, t + s, top, out);
}
