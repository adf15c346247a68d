// RSA signature checks. The first byte picks what the rest is:
//   0  a key, a digest and a signature all from the input (any modulus length the keys may have, signature
//      lengths around it);
//   1  a signature from the input under each trusted key, over a fixed digest;
//   2  mutations of a valid signature: a real one of a fixed message under the private half of the build's
//      default trusted key, with bytes flipped, the length changed or the digest changed as the input says.
// No signature may pass but the unmutated valid one, which must.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "crypto/rsa_verify.h"
#include "crypto/trusted_keys.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The input as an endless stream (bytes over again, or a filler when there are none).
struct Stream {
  const uint8_t *data;
  size_t size, at = 0;
  uint8_t Next() { return size ? data[at++ % size] : 0x5A; }
  Bytes Take(size_t n) {
    Bytes out(n);
    for (uint8_t &b : out) b = Next();
    return out;
  }
};

void Require(bool condition, const char *what) {
  if (condition) return;
  fprintf(stderr, "rsa_verify: %s\n", what);
  abort();
}

struct Valid {
  RsaPublicKey Key;
  Bytes Digest, Signature;
  bool Ready = false;
};

// The fixed message, signed once per process with the build's default key (when the build still trusts it).
const Valid &ValidSignature() {
  static Valid *valid = [] {
    auto *v = new Valid;
    const uint8_t message[] = "velmar kernel cache";
    v->Digest.resize(SHA256_DIGEST_LENGTH);
    SHA256(message, sizeof message, v->Digest.data());
    FILE *f = fopen(VELMAR_KERNEL_CACHE_SIGNING_KEY, "r");
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t length = 0;
    if (key && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, message, sizeof message) == 1) {
      v->Signature.resize(length);
      EVP_DigestSign(ctx, v->Signature.data(), &length, message, sizeof message);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    for (size_t i = 0; i < kTrustedKernelKeyCount && !v->Ready; i++) {
      const TrustedKey &t = kTrustedKernelKeys[i];
      v->Ready = RsaPublicKeyInit(&v->Key, t.Modulus, t.ModulusBytes) == 0 &&
                 RsaVerifySha256(&v->Key, v->Digest.data(), v->Signature.data(), v->Signature.size()) == 0;
    }
    return v;
  }();
  return *valid;
}

void OwnKey(Stream &in) {
  size_t length = kRsaMinModulusBytes + (in.Next() | in.Next() << 8) % (kRsaMaxModulusBytes - kRsaMinModulusBytes + 1);
  Bytes modulus = in.Take(length);
  modulus[0] |= 0x80 >> (in.Next() % 8);
  modulus.back() |= 1;
  Bytes digest = in.Take(SHA256_DIGEST_LENGTH);
  size_t signature_length = length + static_cast<int8_t>(in.Next()) / 32;  // mostly k, sometimes a few off
  Bytes signature = in.Take(signature_length);
  RsaPublicKey key;
  Require(RsaPublicKeyInit(&key, modulus.data(), modulus.size()) == 0, "a valid modulus was refused");
  Require(RsaVerifySha256(&key, digest.data(), signature.data(), signature.size()) != 0,
          "a signature under a key from the input passed");
}

void TrustedKeys(Stream &in) {
  Bytes digest(SHA256_DIGEST_LENGTH, 0x11);
  for (size_t i = 0; i < kTrustedKernelKeyCount; i++) {
    const TrustedKey &t = kTrustedKernelKeys[i];
    RsaPublicKey key;
    Require(RsaPublicKeyInit(&key, t.Modulus, t.ModulusBytes) == 0, "a trusted key was refused");
    Bytes signature = in.Take(t.ModulusBytes);
    Require(RsaVerifySha256(&key, digest.data(), signature.data(), signature.size()) != 0,
            "a signature from the input passed under a trusted key");
  }
}

void Mutated(Stream &in) {
  const Valid &valid = ValidSignature();
  if (!valid.Ready) return;
  Bytes signature = valid.Signature, digest = valid.Digest;
  unsigned edits = in.Next() % 8;
  for (unsigned e = 0; e < edits; e++) {
    uint8_t op = in.Next();
    size_t at = (in.Next() | in.Next() << 8);
    uint8_t value = in.Next();
    if (op % 4 == 0 && !signature.empty()) signature[at % signature.size()] ^= value;
    if (op % 4 == 1) digest[at % digest.size()] ^= value;
    if (op % 4 == 2 && !signature.empty()) signature.resize(signature.size() - 1 - at % signature.size());
    if (op % 4 == 3) signature.insert(signature.begin() + at % (signature.size() + 1), value);
  }
  bool unchanged = signature == valid.Signature && digest == valid.Digest;
  bool passed = RsaVerifySha256(&valid.Key, digest.data(), signature.data(), signature.size()) == 0;
  Require(passed == unchanged, unchanged ? "the valid signature failed" : "a changed signature passed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 1) return 0;
  Stream in{input + 1, size - 1};
  switch (input[0] % 3) {
    case 0: OwnKey(in); break;
    case 1: TrustedKeys(in); break;
    default: Mutated(in); break;
  }
  return 0;
}
