// Montgomery arithmetic modulo a public odd modulus of up to 4096 bits, in 64-bit limbs, least significant
// first: the modular exponentiation of RSA signature checks and nothing more. Nothing here is secret, but the
// final subtraction is a select all the same, so that a product's time does not depend on its value.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kMontgomeryMaxLimbs = 64;

struct MontgomeryModulus {
  size_t Limbs;                       // of N, the top one nonzero
  uint64_t N[kMontgomeryMaxLimbs];
  uint64_t RR[kMontgomeryMaxLimbs];   // R^2 mod N, with R = 2^(64 * Limbs): turns a value into Montgomery form
  uint64_t N0Inv;                     // -N^-1 mod 2^64
};

// Sets up `modulus` for N (`limbs` limbs). 0, or -1 when N is even or 1, its top limb is 0 or it has more limbs
// than kMontgomeryMaxLimbs.
int MontgomeryModulusInit(MontgomeryModulus *modulus, const uint64_t *n, size_t limbs);

// out = a * b * R^-1 mod N, for a and b below N; out may be a or b.
void MontgomeryMultiply(const MontgomeryModulus *modulus, const uint64_t *a, const uint64_t *b, uint64_t *out);

// out = a * a * R^-1 mod N, for a below N; out may be a. The same as MontgomeryMultiply(a, a) with about a
// quarter fewer word products: each cross product is made once and doubled.
void MontgomerySquare(const MontgomeryModulus *modulus, const uint64_t *a, uint64_t *out);
