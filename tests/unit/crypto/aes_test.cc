/*
 * Checks AES key expansion and the single-block cipher against published vectors, OpenSSL and the
 * cipher's own inverse, and fixes the return codes for bad lengths, null pointers and damaged
 * schedules. A key is first expanded into separate encryption and decryption schedules, and the
 * block calls then take one of them. Most block calls run inside ForEachPath, which sets the
 * global capabilities word, so the same assertions cover the table code and, if the host has them,
 * the AES instructions.
 */
#include <gtest/gtest.h>

#include "crypto/aes.h"
#include "crypto/aes_paths.h"
#include "crypto/cbc.h"
#include "crypto/xts.h"
#include "crypto_test_support.h"

namespace {

// FIPS-197 appendix C: one plaintext under the keys 00 01 02 ... of each size.
struct Fips197Case {
  // In bytes; it also sets how long a counting key the row uses.
  uint32_t KeyLength;
  const char *Cipher;
};
const Fips197Case kFips197[] = {
    {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {32, "8ea2b7ca516745bfeafc49904b496089"},
};

// CountingKey(16) is 00 01 ... 0f; longer keys continue the same sequence, so one generator yields
// the FIPS-197 key of each size.
Bytes CountingKey(size_t n) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

TEST(Aes, Fips197VectorsOnEveryPath) {
  const Bytes plain = Hex("00112233445566778899aabbccddeeff");
  // A failed ASSERT inside the lambda returns from the lambda only, so it ends the current path's
  // pass and the next path still runs.
  ForEachPath(AesPaths(), [&] {
    for (const auto &c : kFips197) {
      SCOPED_TRACE(c.KeyLength);
      const Bytes key = CountingKey(c.KeyLength);
      AesKeySchedule enc, dec;
      ASSERT_EQ(0, AesEncryptKey(key.data(), c.KeyLength, &enc));
      ASSERT_EQ(0, AesDecryptKey(key.data(), c.KeyLength, &dec));
      uint8_t block[16];
      ASSERT_EQ(0, AesEncryptBlock(plain.data(), block, &enc));
      EXPECT_EQ(c.Cipher, ToHex(block, 16));
      // In place, back to the plaintext.
      ASSERT_EQ(0, AesDecryptBlock(block, block, &dec));
      EXPECT_EQ(ToHex(plain), ToHex(block, 16));
    }
  });
}

// The byte lengths 16, 24, 32 and the bit lengths 128, 192, 256 do not overlap, so the number
// alone tells which unit the caller meant. Both spellings of a size must give the same rounds
// value.
TEST(Aes, KeyLengthInBytesOrBits) {
  struct Row {
    uint32_t Length;
    int Result;
    // Number of rounds times 16: 10 rounds give 160, 12 give 192 and 14 give 224. Refused lengths
    // carry 0 here, which is not compared.
    uint32_t RoundsTimes16;
  };
  const Row rows[] = {{16, 0, 160}, {128, 0, 160}, {24, 0, 192}, {192, 0, 192}, {32, 0, 224},
                      {256, 0, 224}, {20, -1, 0},  {0, -1, 0},    {127, -1, 0}, {512, -1, 0}};
  const Bytes key = CountingKey(32);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.Length);
    AesKeySchedule enc{}, dec{};
    EXPECT_EQ(row.Result, AesEncryptKey(key.data(), row.Length, &enc));
    EXPECT_EQ(row.Result, AesDecryptKey(key.data(), row.Length, &dec));
    if (row.Result == 0) {
      EXPECT_EQ(row.RoundsTimes16, enc.RoundsTimes16);
      EXPECT_EQ(row.RoundsTimes16, dec.RoundsTimes16);
    }
  }
  // One pointer is null in each call and the length is a good one, so the null must be what causes
  // the -1.
  AesKeySchedule s;
  EXPECT_EQ(-1, AesEncryptKey(nullptr, 16, &s));
  EXPECT_EQ(-1, AesDecryptKey(key.data(), 16, nullptr));
}

// The decryption schedule keeps the first and last round keys of the expansion and applies InvMixColumns to
// the rest, the form both paths consume; the bytes of round key 0 are the key itself.
TEST(Aes, DecryptionScheduleIsTheEquivalentInverseCipherForm) {
  const Bytes key = CountingKey(16);
  AesKeySchedule enc, dec, dec128;
  ASSERT_EQ(0, AesEncryptKey(key.data(), 16, &enc));
  ASSERT_EQ(0, AesDecryptKey(key.data(), 16, &dec));
  ASSERT_EQ(0, AesDecryptKey128(key.data(), &dec128));
  // The comparison spans the whole struct, so the rounds value has to match as well as the round
  // keys.
  EXPECT_EQ(0, memcmp(&dec, &dec128, sizeof dec));
  EXPECT_EQ(0, memcmp(enc.RoundKeys, key.data(), 16));
  EXPECT_EQ(0, memcmp(enc.RoundKeys, dec.RoundKeys, 16));
  // A round key is four words, so word 40 starts round key 10, the last one for a 16-byte key.
  EXPECT_EQ(0, memcmp(enc.RoundKeys + 40, dec.RoundKeys + 40, 16));
  // Round key 1 is an inner one, so it must differ between the schedules; equality would mean the
  // transform was skipped.
  EXPECT_NE(0, memcmp(enc.RoundKeys + 4, dec.RoundKeys + 4, 16));
  // FIPS-197 A.1: the last round key of the expansion of 2b7e1516...
  const Bytes key2 = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  ASSERT_EQ(0, AesEncryptKey(key2.data(), 16, &enc));
  EXPECT_EQ("d014f9a8c9ee2589e13f0cc8b6630ca6", ToHex(reinterpret_cast<uint8_t *>(enc.RoundKeys + 40), 16));
}

TEST(Aes, RandomBlocksAgreeWithOpenSslAndAcrossPaths) {
  // The fixed seed makes a failing trial repeat on the next run.
  std::mt19937 rng(197);
  for (size_t keyLength : {16, 24, 32}) {
    for (int trial = 0; trial < 50; ++trial) {
      const Bytes key = RandomBytes(rng, keyLength);
      const Bytes plain = RandomBytes(rng, 16);
      const Bytes expected = OpenSslEcbEncrypt(key, plain);
      AesKeySchedule enc, dec;
      ASSERT_EQ(0, AesEncryptKey(key.data(), static_cast<uint32_t>(keyLength), &enc));
      ASSERT_EQ(0, AesDecryptKey(key.data(), static_cast<uint32_t>(keyLength), &dec));
      // The schedules were expanded before any path was pinned, so both paths must accept the same
      // schedule layout. Matching one OpenSSL result on each path also proves that the paths match
      // each other.
      ForEachPath(AesPaths(), [&] {
        uint8_t out[16], back[16];
        ASSERT_EQ(0, AesEncryptBlock(plain.data(), out, &enc));
        ASSERT_EQ(ToHex(expected), ToHex(out, 16));
        ASSERT_EQ(0, AesDecryptBlock(out, back, &dec));
        ASSERT_EQ(ToHex(plain), ToHex(back, 16));
      });
    }
  }
}

// A schedule whose rounds value is not 160, 192 or 224 is refused by every operation, on every path, and
// nothing is written.
TEST(Aes, BadRoundsValueFailsEveryOperation) {
  const Bytes key = CountingKey(16);
  // 159 misses a valid value by one; 176 and 208 are 11 and 13 rounds, between the valid counts;
  // 240 is 15 rounds, just past the largest. A check for a range or for a multiple of 16 would let
  // some of these through.
  for (uint32_t bad : {0u, 16u, 159u, 176u, 208u, 240u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(bad);
    AesKeySchedule enc, dec;
    ASSERT_EQ(0, AesEncryptKey(key.data(), 16, &enc));
    ASSERT_EQ(0, AesDecryptKey(key.data(), 16, &dec));
    // Both schedules were valid until here, so the altered rounds value is the only reason left
    // for a refusal.
    enc.RoundsTimes16 = bad;
    dec.RoundsTimes16 = bad;
    XtsContext xts;
    ASSERT_EQ(0, XtsStart(0, nullptr, key.data(), 16, key.data(), 16, 0, 0, &xts));
    // Each copy gets one damaged schedule, which tells the data key check apart from the tweak key
    // check.
    XtsContext badData = xts, badTweak = xts;
    badData.DataDecrypt.RoundsTimes16 = bad;
    badTweak.TweakEncrypt.RoundsTimes16 = bad;
    ForEachPath(AesPaths(), [&] {
      const Bytes in(64, 0x5A);
      Bytes out(64, 0xEE);
      EXPECT_EQ(-1, AesEncryptBlock(in.data(), out.data(), &enc));
      EXPECT_EQ(-1, AesDecryptBlock(in.data(), out.data(), &dec));
      EXPECT_EQ(-1, AesCbcDecrypt(in.data(), in.data(), 4, out.data(), &dec));
      EXPECT_EQ(-1, XtsDecrypt(in.data(), 64, out.data(), in.data(), &badData));
      // 50 bytes are three whole blocks and 2 bytes over, so the refusal must also hold for a
      // length that ends in a partial block.
      EXPECT_EQ(-1, XtsDecrypt(in.data(), 50, out.data(), in.data(), &badData));
      // A bad tweak schedule is reported as kXtsKeySize, not as the -1 that a bad data schedule
      // gives.
      EXPECT_EQ(kXtsKeySize, XtsDecrypt(in.data(), 64, out.data(), in.data(), &badTweak));
      // One check after all six calls is enough, since a write by any of them would have replaced
      // some of the 0xEE fill.
      EXPECT_EQ(Bytes(64, 0xEE), out);
    });
  }
}

TEST(Aes, MissingArgumentsFail) {
  const Bytes key = CountingKey(16);
  AesKeySchedule s;
  ASSERT_EQ(0, AesEncryptKey(key.data(), 16, &s));
  // One buffer serves as input and output, which the cipher allows, so the null is the only fault
  // in each call.
  uint8_t block[16] = {};
  EXPECT_EQ(-1, AesEncryptBlock(nullptr, block, &s));
  EXPECT_EQ(-1, AesEncryptBlock(block, nullptr, &s));
  EXPECT_EQ(-1, AesEncryptBlock(block, block, nullptr));
  EXPECT_EQ(-1, AesDecryptBlock(block, block, nullptr));
}

}  // namespace
