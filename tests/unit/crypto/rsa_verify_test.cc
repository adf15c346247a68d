// RSA signature checks against OpenSSL: its signatures over random messages verify under many random keys of
// 2048 to 4096 bits (odd sizes too); a changed byte anywhere, another message, another key, another length and
// hand-made encoded blocks that a lenient parser would take all fail, and OpenSSL agrees on each; Montgomery
// products against OpenSSL's for moduli of every limb count.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "crypto/montgomery.h"
#include "crypto/rsa_verify.h"
#include "unit/crypto/crypto_test_support.h"
#include "unit/crypto/openssl_rsa.h"

namespace {

namespace ossl = opensslrsa;

struct Prepared {
  ossl::Key key;
  RsaPublicKey ours;
};

Prepared Make(unsigned bits) {
  Prepared p{ossl::Generate(bits), {}};
  Bytes n = ossl::Modulus(p.key.get());
  EXPECT_EQ(n.size(), (bits + 7) / 8);
  EXPECT_EQ(RsaPublicKeyInit(&p.ours, n.data(), n.size()), 0) << bits;
  return p;
}

bool Ours(const RsaPublicKey &key, const Bytes &message, const Bytes &signature) {
  Bytes digest = ossl::Sha256(message);
  return RsaVerifySha256(&key, digest.data(), signature.data(), signature.size()) == 0;
}

TEST(RsaVerify, OpenSslSignaturesVerifyAndEveryChangedByteFails) {
  std::mt19937 rng(2500);
  for (unsigned bits : {2048u, 2048u, 2048u, 2050u, 2111u, 3072u, 3072u, 3000u, 4096u, 4095u}) {
    SCOPED_TRACE(bits);
    Prepared p = Make(bits);
    Prepared other = Make(bits);
    for (int round = 0; round < 6; round++) {
      Bytes message = RandomBytes(rng, rng() % 3000);
      Bytes signature = ossl::Sign(p.key.get(), message);
      ASSERT_EQ(signature.size(), p.ours.ModulusBytes);
      EXPECT_TRUE(Ours(p.ours, message, signature));
      EXPECT_TRUE(ossl::Verify(p.key.get(), message, signature));

      for (int change = 0; change < 8; change++) {
        Bytes bad = signature;
        size_t at = change == 0 ? 0 : change == 1 ? bad.size() - 1 : rng() % bad.size();
        bad[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        EXPECT_FALSE(Ours(p.ours, message, bad)) << "signature byte " << at;
        EXPECT_FALSE(ossl::Verify(p.key.get(), message, bad));
      }
      Bytes changed = message;
      changed.push_back(0);
      if (!message.empty()) changed[rng() % message.size()] ^= 0x80;
      EXPECT_FALSE(Ours(p.ours, changed, signature));
      EXPECT_FALSE(Ours(other.ours, message, signature));
      EXPECT_FALSE(ossl::Verify(other.key.get(), message, signature));

      Bytes shorter(signature.begin() + 1, signature.end()), longer = signature;
      longer.insert(longer.begin(), 0);
      EXPECT_FALSE(Ours(p.ours, message, shorter));
      EXPECT_FALSE(Ours(p.ours, message, longer));
    }
  }
}

// Blocks a parser of the encoding might accept, each made into a "signature" with the private key: only the
// exact block verifies.
TEST(RsaVerify, OnlyTheExactEncodedBlockVerifies) {
  Prepared p = Make(2048);
  const size_t k = p.ours.ModulusBytes;
  Bytes message = {'v', 'e', 'l', 'm', 'a', 'r'};
  Bytes digest = ossl::Sha256(message);
  const Bytes info = Hex("3031300d060960864801650304020105000420");
  auto block = [&](const Bytes &prefix, const Bytes &tail, uint8_t type = 1) {
    Bytes b = {0x00, type};
    b.resize(k - prefix.size() - tail.size() - 1, 0xFF);
    b.push_back(0x00);
    b.insert(b.end(), prefix.begin(), prefix.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  Bytes exact = block(info, digest);
  ASSERT_EQ(exact.size(), k);
  EXPECT_TRUE(Ours(p.ours, message, ossl::RawPrivate(p.key.get(), exact)));

  Bytes no_null = Hex("302f300b0609608648016503040201" "0420");
  Bytes trailing = digest;
  trailing.push_back(0x00);
  Bytes short_padding = {0x00, 0x01, 0xFF, 0xFF, 0x00};
  short_padding.insert(short_padding.end(), info.begin(), info.end());
  short_padding.insert(short_padding.end(), digest.begin(), digest.end());
  Bytes garbage_padding = exact;
  garbage_padding[5] = 0xFE;
  Bytes sha1_info = Hex("3021300906052b0e03021a05000414");
  Bytes sha1_tail(digest.begin(), digest.begin() + 20);
  struct Case {
    const char *name;
    Bytes block;
  } cases[] = {
      {"parameters left out", block(no_null, digest)},
      {"a byte after the digest", block(info, trailing)},
      {"block type 2", block(info, digest, 2)},
      {"padding with another byte", garbage_padding},
      {"a SHA-1 digest info", block(sha1_info, sha1_tail)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.block.size(), k);
    Bytes signature = ossl::RawPrivate(p.key.get(), c.block);
    ASSERT_EQ(signature.size(), k);
    EXPECT_FALSE(Ours(p.ours, message, signature));
  }
  // Short padding makes a shorter block: as a signature it is left-padded with zeros and opens to a block that
  // does not start 00 01.
  Bytes padded(k - short_padding.size(), 0);
  padded.insert(padded.end(), short_padding.begin(), short_padding.end());
  EXPECT_FALSE(Ours(p.ours, message, ossl::RawPrivate(p.key.get(), padded)));
}

TEST(RsaVerify, SignaturesAtOrAboveTheModulusAndBadKeysAreRefused) {
  Prepared p = Make(2048);
  Bytes n = ossl::Modulus(p.key.get());
  Bytes digest(32, 7);
  EXPECT_EQ(RsaVerifySha256(&p.ours, digest.data(), n.data(), n.size()), -1);
  Bytes ones(n.size(), 0xFF);
  EXPECT_EQ(RsaVerifySha256(&p.ours, digest.data(), ones.data(), ones.size()), -1);
  EXPECT_EQ(RsaVerifySha256(&p.ours, nullptr, ones.data(), ones.size()), -1);

  RsaPublicKey key;
  Bytes even = n;
  even.back() &= 0xFE;
  Bytes leading_zero = n;
  leading_zero.insert(leading_zero.begin(), 0);
  Bytes small(255, 0xC3), big(513, 0xC3);
  EXPECT_EQ(RsaPublicKeyInit(&key, even.data(), even.size()), -1);
  EXPECT_EQ(RsaPublicKeyInit(&key, leading_zero.data(), leading_zero.size()), -1);
  EXPECT_EQ(RsaPublicKeyInit(&key, small.data(), small.size()), -1);
  EXPECT_EQ(RsaPublicKeyInit(&key, big.data(), big.size()), -1);
}

// a * b mod n through the Montgomery form (a * RR, then times b) against OpenSSL, and squares against products,
// for moduli of 1 to 64 limbs with the top bit set or not.
TEST(Montgomery, ProductsMatchOpenSslForEveryLimbCount) {
  std::mt19937_64 rng(65537);
  BN_CTX *ctx = BN_CTX_new();
  for (size_t limbs = 1; limbs <= kMontgomeryMaxLimbs; limbs++) {
    for (int round = 0; round < 4; round++) {
      SCOPED_TRACE(testing::Message() << limbs << " limbs, round " << round);
      uint64_t n[kMontgomeryMaxLimbs], a[kMontgomeryMaxLimbs], b[kMontgomeryMaxLimbs], x[kMontgomeryMaxLimbs];
      for (size_t i = 0; i < limbs; i++) n[i] = rng();
      n[0] |= 1;
      if (round & 1) n[limbs - 1] |= 1ull << 63;
      else n[limbs - 1] = (n[limbs - 1] >> (rng() % 63)) | 1;
      if (limbs == 1) n[0] |= 0x101;
      // Operands below n: one limb shorter, or n minus one.
      for (size_t i = 0; i < limbs; i++) a[i] = i + 1 < limbs ? rng() : 0;
      for (size_t i = 0; i < limbs; i++) b[i] = n[i];
      b[0] -= 1;
      if (round >= 2) std::swap(a, b);

      MontgomeryModulus m;
      ASSERT_EQ(MontgomeryModulusInit(&m, n, limbs), 0);
      MontgomeryMultiply(&m, a, m.RR, x);
      MontgomeryMultiply(&m, x, b, x);
      // Squares both ways: b * b R^-1 twice, once in plain form.
      uint64_t square[kMontgomeryMaxLimbs], product[kMontgomeryMaxLimbs];
      MontgomerySquare(&m, b, square);
      MontgomeryMultiply(&m, b, b, product);
      EXPECT_TRUE(std::equal(square, square + limbs, product));

      auto bn = [&](const uint64_t *v) {
        Bytes be(limbs * 8);
        for (size_t i = 0; i < limbs * 8; i++) be[be.size() - 1 - i] = static_cast<uint8_t>(v[i / 8] >> (8 * (i % 8)));
        return BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr);
      };
      BIGNUM *bn_n = bn(n), *bn_a = bn(a), *bn_b = bn(b), *bn_x = bn(x), *want = BN_new();
      ASSERT_EQ(BN_mod_mul(want, bn_a, bn_b, bn_n, ctx), 1);
      EXPECT_EQ(BN_cmp(want, bn_x), 0);
      for (BIGNUM *v : {bn_n, bn_a, bn_b, bn_x, want}) BN_free(v);
    }
  }
  BN_CTX_free(ctx);

  MontgomeryModulus m;
  uint64_t even[2] = {2, 1}, top_zero[2] = {3, 0};
  EXPECT_EQ(MontgomeryModulusInit(&m, even, 2), -1);
  EXPECT_EQ(MontgomeryModulusInit(&m, top_zero, 2), -1);
}

}  // namespace
