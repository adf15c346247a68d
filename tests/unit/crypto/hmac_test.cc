/*
 * Checks HMAC-SHA-256 against the RFC 4231 vectors and against OpenSSL, and sets out which null
 * arguments are refused. The tests call HmacCompute in one shot with the digest descriptor, key,
 * message and a 32-byte output. The vector test repeats on each available SHA path, while the
 * others run under whatever capabilities word is current.
 */
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "crypto/hmac.h"
#include "crypto_test_support.h"

namespace {

// The terminating zero is left out, as it is not part of the key or message.
Bytes Text(const char *s) { return Bytes(s, s + strlen(s)); }

// RFC 4231 test cases 1 to 7; case 5 publishes only the first 128 bits.
TEST(Hmac, Rfc4231Vectors) {
  struct Row {
    int Case;
    Bytes Key;
    Bytes Message;
    const char *Mac;
  };
  Bytes key4;
  // Builds the 25-byte key 01 02 ... 19 (hex) of case 4.
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<uint8_t>(i));
  const Row rows[] = {
      {1, Bytes(20, 0x0b), Text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, Text("Jefe"), Text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, key4, Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, Bytes(20, 0x0c), Text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {6, Bytes(131, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, Bytes(131, 0xaa),
       Text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
            "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  ForEachPath(ShaPaths(), [&] {
    for (const Row &row : rows) {
      SCOPED_TRACE(row.Case);
      uint8_t mac[32];
      ASSERT_EQ(0, HmacCompute(&kSha256Digest, row.Key.data(), row.Key.size(), row.Message.data(),
                               row.Message.size(), mac));
      const std::string expected = row.Mac;
      // The MAC is cut to the length of the expected text. Case 5 lists 32 hex digits, so only its
      // first 16 bytes are compared; the other rows compare all 64 digits.
      EXPECT_EQ(expected, ToHex(mac, 32).substr(0, expected.size()));
    }
  });
}

// Key lengths around the block length (64), where a key is hashed first, against OpenSSL.
TEST(Hmac, KeyLengthsAroundTheBlockAgreeWithOpenSsl) {
  std::mt19937 rng(2104);
  // 64 is the longest key used directly and 65 the shortest that is hashed first; 0 covers an
  // empty key.
  for (size_t keyLength : {0, 1, 32, 63, 64, 65, 200}) {
    SCOPED_TRACE(keyLength);
    const Bytes key = RandomBytes(rng, keyLength);
    // The length falls between 0 and 299, so messages vary from empty to several 64-byte blocks.
    const Bytes message = RandomBytes(rng, rng() % 300);
    uint8_t expected[32], mac[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), expected, &n);
    ASSERT_EQ(0, HmacCompute(&kSha256Digest, key.data(), key.size(), message.data(), message.size(), mac));
    EXPECT_EQ(ToHex(expected, 32), ToHex(mac, 32));
  }
}

TEST(Hmac, MissingArgumentsFail) {
  uint8_t mac[32];
  EXPECT_EQ(-1, HmacCompute(nullptr, mac, 1, mac, 1, mac));
  EXPECT_EQ(-1, HmacCompute(&kSha256Digest, mac, 1, mac, 1, nullptr));
  // A null key is an error only if its length says there are bytes to read. The next call passes
  // null with length 0 for both key and message, and must succeed.
  EXPECT_EQ(-1, HmacCompute(&kSha256Digest, nullptr, 1, mac, 1, mac));
  EXPECT_EQ(0, HmacCompute(&kSha256Digest, nullptr, 0, nullptr, 0, mac));
}

}  // namespace
