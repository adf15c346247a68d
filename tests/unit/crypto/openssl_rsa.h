// OpenSSL as the reference for RSA signature checks: fresh keys of any size, their moduli, PKCS#1 v1.5
// SHA-256 signatures, raw private-key operations for hand-made encoded blocks, and OpenSSL's own verdict.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace opensslrsa {

using Bytes = std::vector<uint8_t>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline Key Generate(unsigned bits) { return Key(EVP_RSA_gen(bits), EVP_PKEY_free); }

// The modulus, big-endian, in exactly its byte length.
inline Bytes Modulus(EVP_PKEY *key) {
  BIGNUM *n = nullptr;
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n)) return {};
  Bytes out(BN_num_bytes(n));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

inline Bytes Sha256(const Bytes &message) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(message.data(), message.size(), digest.data());
  return digest;
}

// What `openssl dgst -sha256 -sign` writes for the message.
inline Bytes Sign(EVP_PKEY *key, const Bytes &message) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  size_t length = 0;
  Bytes out;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, message.data(), message.size()) == 1) {
    out.resize(length);
    if (EVP_DigestSign(ctx, out.data(), &length, message.data(), message.size()) != 1) out.clear();
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// The private-key operation on a whole block (below the modulus), no padding: a signature of any block.
inline Bytes RawPrivate(EVP_PKEY *key, const Bytes &block) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t length = block.size();
  Bytes out(length);
  if (EVP_PKEY_decrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx, out.data(), &length, block.data(), block.size()) != 1)
    out.clear();
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// OpenSSL's verdict on a signature over the message.
inline bool Verify(EVP_PKEY *key, const Bytes &message, const Bytes &signature) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace opensslrsa
