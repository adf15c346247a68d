/*
 * Tests CBC decryption, with ciphertext taken from published vectors or made by OpenSSL. Each test
 * expands a decryption schedule, then passes ciphertext, IV, a count of 16-byte blocks and an
 * output buffer. Apart from the argument checks, the calls run on each available AES path.
 * Chaining is the caller's job, and one test walks through how a long stream is split.
 */
#include <gtest/gtest.h>

#include "crypto/cbc.h"
#include "crypto_test_support.h"

namespace {

// Four blocks, shared by the three key sizes. The spaces only aid reading, since Hex drops them.
const char *const kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

// SP 800-38A F.2.2, F.2.4, F.2.6: CBC decryption under each key size, IV 00 01 ... 0f.
struct Sp80038aCase {
  const char *Key;
  const char *Cipher;
};
const Sp80038aCase kSp80038a[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

TEST(Cbc, Sp80038aVectorsOnEveryPath) {
  const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
  ForEachPath(AesPaths(), [&] {
    for (const auto &c : kSp80038a) {
      const Bytes key = Hex(c.Key);
      const Bytes cipher = Hex(c.Cipher);
      AesKeySchedule dec;
      ASSERT_EQ(0, AesDecryptKey(key.data(), static_cast<uint32_t>(key.size()), &dec));
      Bytes out(cipher.size());
      ASSERT_EQ(0, AesCbcDecrypt(cipher.data(), iv.data(), 4, out.data(), &dec));
      // The plaintext goes through Hex and back so that its spaces vanish and both sides have the
      // same form.
      EXPECT_EQ(ToHex(Hex(kSp80038aPlain)), ToHex(out));
    }
  });
}

// Random keys and block counts around the widths the instruction path works in, out of place and in place.
TEST(Cbc, AgreesWithOpenSslForRandomInputsAndInPlace) {
  // The generator lives outside the path loop, so the second path continues the sequence and gets
  // different keys and data from the first.
  std::mt19937 rng(3801);
  // The counts sit just below, at and just above 4, 8 and 16. The long ones, 31, 64 and 257, leave
  // 15, 0 and 1 blocks after groups of 16, so leftover handling is reached after full groups too.
  const int32_t counts[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 64, 257};
  ForEachPath(AesPaths(), [&] {
    for (size_t keyLength : {16, 24, 32}) {
      for (int32_t blocks : counts) {
        SCOPED_TRACE(testing::Message() << keyLength << " bytes, " << blocks << " blocks");
        const Bytes key = RandomBytes(rng, keyLength);
        const Bytes iv = RandomBytes(rng, 16);
        const Bytes plain = RandomBytes(rng, 16 * blocks);
        const Bytes cipher = OpenSslCbcEncrypt(key, iv, plain);
        AesKeySchedule dec;
        ASSERT_EQ(0, AesDecryptKey(key.data(), static_cast<uint32_t>(keyLength), &dec));
        Bytes out(cipher.size());
        ASSERT_EQ(0, AesCbcDecrypt(cipher.data(), iv.data(), blocks, out.data(), &dec));
        ASSERT_EQ(plain, out);
        // Each ciphertext block is XORed into the plaintext of the block after it. In place,
        // decryption must keep that block before overwriting it, or the output goes wrong from the
        // second block on.
        Bytes inPlace = cipher;
        ASSERT_EQ(0, AesCbcDecrypt(inPlace.data(), iv.data(), blocks, inPlace.data(), &dec));
        ASSERT_EQ(plain, inPlace);
      }
    }
  });
}

// The IV is not written back: a stream decrypted in pieces, each piece given the previous piece's last
// ciphertext block as its IV, equals the whole.
TEST(Cbc, StreamInPiecesWithCallerChainedIv) {
  std::mt19937 rng(55);
  const Bytes key = RandomBytes(rng, 32);
  Bytes iv = RandomBytes(rng, 16);
  const Bytes ivCopy = iv;
  const Bytes plain = RandomBytes(rng, 16 * 40);
  const Bytes cipher = OpenSslCbcEncrypt(key, iv, plain);
  AesKeySchedule dec;
  // The length is given in bits here; it names the same 32-byte key.
  ASSERT_EQ(0, AesDecryptKey(key.data(), 256, &dec));
  ForEachPath(AesPaths(), [&] {
    Bytes out(cipher.size());
    // The pieces add up to the 40 blocks of the message.
    const int32_t pieces[] = {3, 9, 1, 27};
    size_t at = 0;
    const uint8_t *chain = iv.data();
    for (int32_t n : pieces) {
      ASSERT_EQ(0, AesCbcDecrypt(cipher.data() + at, chain, n, out.data() + at, &dec));
      at += 16 * n;
      // After the first piece of 3 blocks, at is 48 and chain points to byte 32, the third
      // ciphertext block. This works because the output goes to another buffer; decrypting in
      // place would have replaced that block with plaintext.
      chain = cipher.data() + at - 16;
    }
    EXPECT_EQ(plain, out);
    EXPECT_EQ(ivCopy, iv);
  });
}

TEST(Cbc, CountBelowOneWritesNothing) {
  const Bytes key(16, 1), iv(16, 2), in(32, 3);
  AesKeySchedule dec;
  ASSERT_EQ(0, AesDecryptKey(key.data(), 16, &dec));
  // A count of zero or less is a successful call with no work, not an error. INT32_MIN is included
  // because it cannot be negated or multiplied by 16 within 32 bits.
  for (int32_t count : {0, -1, INT32_MIN}) {
    Bytes out(32, 0xEE);
    EXPECT_EQ(0, AesCbcDecrypt(in.data(), iv.data(), count, out.data(), &dec));
    EXPECT_EQ(Bytes(32, 0xEE), out);
  }
  // With a count of 1 there is work to do, so a null input, IV or schedule must give -1.
  Bytes out(32);
  EXPECT_EQ(-1, AesCbcDecrypt(nullptr, iv.data(), 1, out.data(), &dec));
  EXPECT_EQ(-1, AesCbcDecrypt(in.data(), nullptr, 1, out.data(), &dec));
  EXPECT_EQ(-1, AesCbcDecrypt(in.data(), iv.data(), 1, out.data(), nullptr));
}

}  // namespace
