/*
 * Tests PBKDF2 with HMAC-SHA-256 against RFC 7914, OpenSSL and a single HMAC computed by hand.
 * Output is built from 32-byte blocks T1, T2 and so on, and the lengths used here start, fill and
 * cross those blocks. Further tests cover the parameter limits and the clearing of working memory.
 * Derive is a shorthand with the accepted PRF and algorithm as defaults; the refusal and wipe
 * tests call the library functions directly to control each argument.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/hmac.h"
#include "crypto/pbkdf2.h"
#include "crypto/pbkdf2_work.h"
#include "crypto_test_support.h"

namespace {

Bytes Text(const char *s) { return Bytes(s, s + strlen(s)); }

int Derive(const Bytes &password, const Bytes &salt, uint32_t iterations, uint8_t *out, size_t length,
           uint32_t prf = kPbkdf2PrfHmacSha256, uint32_t algorithm = kPbkdf2Algorithm) {
  return Pbkdf2DeriveKey(algorithm, password.data(), password.size(), salt.data(), salt.size(), prf, iterations, out,
                         length);
}

// RFC 7914 section 11.
TEST(Pbkdf2, Rfc7914Vectors) {
  struct Row {
    const char *Password;
    const char *Salt;
    uint32_t Iterations;
    const char *Key;
  };
  // Each key is 64 bytes, so T1 and T2 are both needed and the block counter must advance.
  const Row rows[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.Password);
    uint8_t key[64];
    ASSERT_EQ(0, Derive(Text(row.Password), Text(row.Salt), row.Iterations, key, sizeof key));
    EXPECT_EQ(row.Key, ToHex(key, sizeof key));
  }
}

// Output lengths that cut a block, fill one exactly, and span several, against OpenSSL; the shorter outputs
// are prefixes of the longer ones (the first 16 bytes are the head of T1, 32 bytes are all of T1).
TEST(Pbkdf2, OutputLengthsAgreeWithOpenSsl) {
  std::mt19937 rng(8018);
  const Bytes password = RandomBytes(rng, 11);
  const Bytes salt = RandomBytes(rng, 16);
  const uint32_t iterations = 1000;
  // One reference of the longest length serves all the cases, because a shorter output is a prefix
  // of a longer one.
  uint8_t expected[100];
  ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.data()), static_cast<int>(password.size()),
                                 salt.data(), static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof expected,
                                 expected));
  // 33 takes a single byte from T2, and 100 takes three whole blocks and 4 bytes of T4.
  for (size_t length : {1, 16, 31, 32, 33, 64, 100}) {
    SCOPED_TRACE(length);
    // The 8 extra bytes must keep their fill, which shows that a cut last block is not written out
    // in full.
    Bytes out(length + 8, 0xEE);
    ASSERT_EQ(0, Derive(password, salt, iterations, out.data(), length));
    EXPECT_EQ(ToHex(expected, length), ToHex(out.data(), length));
    EXPECT_EQ(Bytes(8, 0xEE), Bytes(out.begin() + length, out.end()));
  }
}

// With one iteration the key is U1 = HMAC(password, salt || 00 00 00 01).
TEST(Pbkdf2, OneIterationIsTheFirstMac) {
  const Bytes password = Text("correct horse"), salt = Text("battery staple");
  Bytes block = salt;
  // The block number is appended as four bytes, most significant first. It starts at 1, not 0.
  block.insert(block.end(), {0, 0, 0, 1});
  uint8_t u1[32], key[32];
  ASSERT_EQ(0, HmacCompute(&kSha256Digest, password.data(), password.size(), block.data(), block.size(), u1));
  ASSERT_EQ(0, Derive(password, salt, 1, key, sizeof key));
  EXPECT_EQ(ToHex(u1, 32), ToHex(key, 32));
}

// Each refusal returns -1 before the output is touched.
TEST(Pbkdf2, RefusalsLeaveOutputUntouched) {
  const Bytes password = Text("pw"), salt(16, 1);
  struct Row {
    const char *What;
    uint32_t Algorithm;
    uint32_t Prf;
    uint32_t Iterations;
    size_t SaltLength;
    size_t OutputLength;
  };
  // The accepted values are algorithm 2, PRF 3, at least one iteration, a salt of 1 to 128 bytes
  // and a nonempty output. Each row breaks exactly one of these, so no other check can account for
  // its -1.
  const Row rows[] = {
      {"PRF 1 (SHA-1)", 2, 1, 10, 16, 16},  {"PRF 6", 2, 6, 10, 16, 16},        {"PRF 5 (SHA-512)", 2, 5, 10, 16, 16},
      {"algorithm 1", 1, 3, 10, 16, 16},    {"0 iterations", 2, 3, 0, 16, 16},  {"empty salt", 2, 3, 10, 0, 16},
      {"salt of 129 bytes", 2, 3, 10, 129, 16}, {"empty output", 2, 3, 10, 16, 0},
  };
  // Longer than the 129 bytes that one row claims, so that row is refused for its length while the
  // memory behind it is real.
  const Bytes longSalt(200, 3);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.What);
    Bytes out(32, 0xEE);
    EXPECT_EQ(-1, Pbkdf2DeriveKey(row.Algorithm, password.data(), password.size(), longSalt.data(), row.SaltLength,
                                  row.Prf, row.Iterations, out.data(), row.OutputLength));
    EXPECT_EQ(Bytes(32, 0xEE), out);
  }
  uint8_t out[16];
  // A null password with length 2 is refused, whereas the last call of this test passes null with
  // length 0 and succeeds.
  EXPECT_EQ(-1, Pbkdf2DeriveKey(2, nullptr, 2, salt.data(), 16, 3, 1, out, 16));
  EXPECT_EQ(-1, Pbkdf2DeriveKey(2, password.data(), 2, nullptr, 16, 3, 1, out, 16));
  EXPECT_EQ(-1, Pbkdf2DeriveKey(2, password.data(), 2, salt.data(), 16, 3, 1, nullptr, 16));
  // The longest salt that fits, and an empty password, are fine.
  EXPECT_EQ(0, Pbkdf2DeriveKey(2, password.data(), 2, longSalt.data(), 128, 3, 1, out, 16));
  EXPECT_EQ(0, Pbkdf2DeriveKey(2, nullptr, 0, salt.data(), 16, 3, 1, out, 16));
}

// The salt block, U, the next U, the running XOR and the keyed PRF state are zero after a derivation.
TEST(Pbkdf2, WorkingBuffersAreZeroAfterwards) {
  const Bytes password = Text("secret"), salt(16, 9);
  Pbkdf2Work work;
  // Filling with 0xCC first means that zeros found afterwards must have been written by the
  // derivation.
  memset(&work, 0xCC, sizeof work);
  // 48 bytes take all of T1 and half of T2, so the wipe is checked after a cut block. The three
  // iterations make the repeated U and XOR steps run as well.
  uint8_t key[48];
  ASSERT_EQ(0, Pbkdf2DeriveKeyWithWork(2, password.data(), password.size(), salt.data(), salt.size(), 3, 3, key,
                                       sizeof key, &work));
  EXPECT_TRUE(AllZero(&work, sizeof work));
  // Guards against a false pass: the working memory must be cleared without the derived key being
  // zero too.
  EXPECT_FALSE(AllZero(key, sizeof key));
}

}  // namespace
