#include "crypto/rsa_verify.h"

#include "crypto/sha256.h"

namespace {

// The DER encoding of the DigestInfo for SHA-256 up to the digest: algorithm id 2.16.840.1.101.3.4.2.1 with
// NULL parameters, then an octet string of 32 bytes.
constexpr uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
// 0x00 0x01, at least eight 0xFF, 0x00.
constexpr size_t kMinimumPadding = 11;

// Big-endian bytes into `limbs` limbs, least significant first; the bytes fit.
void BytesToLimbs(const uint8_t *bytes, size_t length, uint64_t *limbs, size_t count) {
  for (size_t i = 0; i < count; i++) limbs[i] = 0;
  for (size_t i = 0; i < length; i++) {
    size_t place = length - 1 - i;
    limbs[place / 8] |= static_cast<uint64_t>(bytes[i]) << (8 * (place % 8));
  }
}

void LimbsToBytes(const uint64_t *limbs, uint8_t *bytes, size_t length) {
  for (size_t i = 0; i < length; i++) {
    size_t place = length - 1 - i;
    bytes[i] = static_cast<uint8_t>(limbs[place / 8] >> (8 * (place % 8)));
  }
}

bool BelowModulus(const uint64_t *value, const MontgomeryModulus &m) {
  for (size_t i = m.Limbs; i-- > 0;) {
    if (value[i] != m.N[i]) return value[i] < m.N[i];
  }
  return false;
}

}  // namespace

int RsaPublicKeyInit(RsaPublicKey *key, const uint8_t *modulus, size_t length) {
  if (!key || !modulus || length < kRsaMinModulusBytes || length > kRsaMaxModulusBytes || modulus[0] == 0) return -1;
  uint64_t n[kMontgomeryMaxLimbs];
  size_t limbs = (length + 7) / 8;
  BytesToLimbs(modulus, length, n, limbs);
  if (MontgomeryModulusInit(&key->Modulus, n, limbs) != 0) return -1;
  key->ModulusBytes = length;
  return 0;
}

int RsaVerifySha256(const RsaPublicKey *key, const uint8_t *digest, const uint8_t *signature, size_t length) {
  if (!key || !digest || !signature || length != key->ModulusBytes) return -1;
  const MontgomeryModulus &m = key->Modulus;
  uint64_t s[kMontgomeryMaxLimbs], x[kMontgomeryMaxLimbs];
  BytesToLimbs(signature, length, s, m.Limbs);
  if (!BelowModulus(s, m)) return -1;

  // s^65537 = s^(2^16) * s: into Montgomery form, sixteen squarings, and a last product with s in plain form,
  // which takes the factor R out again.
  MontgomeryMultiply(&m, s, m.RR, x);
  for (int i = 0; i < 16; i++) MontgomerySquare(&m, x, x);
  MontgomeryMultiply(&m, x, s, x);

  uint8_t opened[kRsaMaxModulusBytes], expected[kRsaMaxModulusBytes];
  LimbsToBytes(x, opened, length);
  size_t tail = sizeof kSha256DigestInfo + kSha256DigestLength;
  size_t padding_end = length - tail - 1;
  expected[0] = 0x00;
  expected[1] = 0x01;
  for (size_t i = 2; i < padding_end; i++) expected[i] = 0xFF;
  expected[padding_end] = 0x00;
  for (size_t i = 0; i < sizeof kSha256DigestInfo; i++) expected[length - tail + i] = kSha256DigestInfo[i];
  for (size_t i = 0; i < kSha256DigestLength; i++) expected[length - kSha256DigestLength + i] = digest[i];
  static_assert(kRsaMinModulusBytes >= sizeof kSha256DigestInfo + kSha256DigestLength + kMinimumPadding);

  // Every byte is compared; the barrier keeps the compiler from turning the loop into an early exit.
  uint8_t difference = 0;
  for (size_t i = 0; i < length; i++) {
    difference |= opened[i] ^ expected[i];
    __asm__ volatile("" : "+r"(difference));
  }
  return difference == 0 ? 0 : -1;
}
