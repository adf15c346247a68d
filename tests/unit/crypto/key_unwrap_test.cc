/*
 * Tests RFC 3394 key unwrapping with a published vector, keys wrapped by OpenSSL, and a table of
 * inputs that must be refused. Most calls go through the local Unwrap helper, which fills in the
 * algorithm and the default integrity value. The length argument carries the output capacity in
 * and the key length out, so tests set it before every call. The last test supplies its own
 * working memory to see that it is cleared.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/key_unwrap.h"
#include "crypto/key_unwrap_work.h"
#include "crypto_test_support.h"

namespace {

// Makes reference input: the result is 8 bytes longer than the key. The cipher is fixed to
// AES-128, so the key-encrypting key must be 16 bytes.
Bytes OpenSslWrap(const Bytes &kek, const Bytes &key) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // OpenSSL refuses wrap ciphers through EVP unless this flag is set before initialisation.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  Bytes out(key.size() + 16);
  int n = 0, tail = 0;
  // The null IV selects OpenSSL's default integrity value from RFC 3394, which the unwrap side
  // must be given as well.
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr));
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n, key.data(), static_cast<int>(key.size())));
  EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n, &tail));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + tail);
  return out;
}

int Unwrap(const Bytes &kek, const Bytes &wrapped, uint8_t *out, uint32_t *length) {
  return KeyUnwrap(kKeyWrapAlgorithmRfc3394, kKeyWrapDefaultIv, kKeyWrapDefaultIvLength, kek.data(),
                   static_cast<uint32_t>(kek.size()), wrapped.data(), static_cast<uint32_t>(wrapped.size()), out,
                   length);
}

TEST(KeyUnwrap, Rfc3394Section41OnEveryPath) {
  const Bytes kek = Hex("000102030405060708090A0B0C0D0E0F");
  const Bytes wrapped = Hex("1FA68B0A8112B447 AEF34BD8FB5A7B82 9D3E862371D2CFE5");
  ForEachPath(AesPaths(), [&] {
    uint8_t out[16];
    uint32_t length = sizeof out;
    ASSERT_EQ(0, Unwrap(kek, wrapped, out, &length));
    EXPECT_EQ(16u, length);
    EXPECT_EQ("00112233445566778899aabbccddeeff", ToHex(out, 16));
  });
}

// 128-, 192- and 256-bit keys wrapped by OpenSSL: 24, 32 and 40 wrapped bytes.
TEST(KeyUnwrap, UnwrapsWhatOpenSslWrapped) {
  std::mt19937 rng(3394);
  ForEachPath(AesPaths(), [&] {
    for (size_t keyLength : {16, 24, 32}) {
      SCOPED_TRACE(keyLength);
      const Bytes kek = RandomBytes(rng, 16);
      const Bytes key = RandomBytes(rng, keyLength);
      const Bytes wrapped = OpenSslWrap(kek, key);
      ASSERT_EQ(keyLength + 8, wrapped.size());
      EXPECT_EQ(keyLength, KeyUnwrappedSize(1, static_cast<uint32_t>(wrapped.size())));
      // The buffer is larger than any key used here, so the bytes after the key show whether
      // unwrapping wrote too far. A 24-byte key must leave the last 40 bytes at 0xEE.
      Bytes out(64, 0xEE);
      uint32_t length = static_cast<uint32_t>(out.size());
      ASSERT_EQ(0, Unwrap(kek, wrapped, out.data(), &length));
      ASSERT_EQ(keyLength, length);
      EXPECT_EQ(key, Bytes(out.begin(), out.begin() + keyLength));
      EXPECT_EQ(Bytes(64 - keyLength, 0xEE), Bytes(out.begin() + keyLength, out.end()));
    }
  });
}

// Every refusal returns -1 and leaves the output and its length as they were.
TEST(KeyUnwrap, LimitsAndIntegrityFailures) {
  std::mt19937 rng(44);
  const Bytes kek = RandomBytes(rng, 16);
  const Bytes wrapped24 = OpenSslWrap(kek, RandomBytes(rng, 16));
  const Bytes wrapped40 = OpenSslWrap(kek, RandomBytes(rng, 32));
  // A 40-byte key wraps to 48 bytes. The wrapping is intact, so the refusal is about size and not
  // integrity.
  Bytes wrapped48 = OpenSslWrap(kek, RandomBytes(rng, 40));
  Bytes wrongKek = kek;
  // One flipped bit is enough, because the recovered integrity value then no longer matches.
  wrongKek[0] ^= 1;
  Bytes tampered = wrapped40;
  // Byte 20 lies in the third 8-byte group, so the damage is in the wrapped key data and not in
  // the leading group.
  tampered[20] ^= 0x80;
  struct Row {
    const char *What;
    Bytes Kek;
    Bytes Wrapped;
    uint32_t Capacity;
  };
  // Capacities 15 and 31 are one byte short of the 16 and 32 needed. Lengths 7 and 25 are not
  // multiples of 8, and 8 leaves no room for a key. Every other row has capacity 64, so space
  // cannot be what fails there.
  const Row rows[] = {
      {"48 wrapped bytes", kek, wrapped48, 64},
      {"wrong key-encrypting key", wrongKek, wrapped24, 64},
      {"tampered wrapped key", kek, tampered, 64},
      {"capacity 15 for 24 bytes", kek, wrapped24, 15},
      {"capacity 31 for 40 bytes", kek, wrapped40, 31},
      {"24-byte key-encrypting key", RandomBytes(rng, 24), wrapped24, 64},
      {"7 wrapped bytes", kek, Bytes(wrapped24.begin(), wrapped24.begin() + 7), 64},
      {"8 wrapped bytes, only the integrity value", kek, Bytes(kKeyWrapDefaultIv, kKeyWrapDefaultIv + 8), 64},
      {"25 wrapped bytes", kek, Bytes(wrapped40.begin(), wrapped40.begin() + 25), 64},
  };
  ForEachPath(AesPaths(), [&] {
    for (const Row &row : rows) {
      SCOPED_TRACE(row.What);
      Bytes out(64, 0xEE);
      // Set afresh for every row, since the call may change it on success; after a refusal it must
      // still hold the capacity.
      uint32_t length = row.Capacity;
      EXPECT_EQ(-1, Unwrap(row.Kek, row.Wrapped, out.data(), &length));
      EXPECT_EQ(row.Capacity, length);
      EXPECT_EQ(Bytes(64, 0xEE), out);
    }
  });
  uint8_t out[32];
  // The other arguments would unwrap correctly, so the missing length pointer alone has to cause
  // the refusal.
  EXPECT_EQ(-1, KeyUnwrap(1, kKeyWrapDefaultIv, 8, kek.data(), 16, wrapped24.data(), 24, out, nullptr));
}

// The key schedule and the working blocks held the key-encrypting key and the key; both outcomes wipe them.
TEST(KeyUnwrap, WorkingStateIsZeroAfterwards) {
  std::mt19937 rng(12);
  const Bytes kek = RandomBytes(rng, 16);
  const Bytes wrapped = OpenSslWrap(kek, RandomBytes(rng, 32));
  for (bool rightKek : {true, false}) {
    SCOPED_TRACE(rightKek);
    Bytes useKek = kek;
    // A wrong key of the right size gets past the argument checks and fails only at the integrity
    // comparison, after the working state has been filled.
    if (!rightKek) useKek[5] ^= 0x10;
    KeyUnwrapWork work;
    // The nonzero fill matters: without it, memory that happened to be zero could pass the check
    // below with no wipe at all.
    memset(&work, 0xCC, sizeof work);
    uint8_t out[32];
    uint32_t length = sizeof out;
    EXPECT_EQ(rightKek ? 0 : -1, KeyUnwrapWithWork(1, kKeyWrapDefaultIv, 8, useKek.data(), 16, wrapped.data(),
                                                   static_cast<uint32_t>(wrapped.size()), out, &length, &work));
    EXPECT_TRUE(AllZero(&work, sizeof work));
  }
}

}  // namespace
