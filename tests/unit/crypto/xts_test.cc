/*
 * Checks XTS decryption against published vectors, OpenSSL's ciphertext and, for 192-bit keys,
 * ciphertext built here block by block, then the result codes of setup and decryption. The
 * expected data never comes from the code under test, so an error shared by both directions cannot
 * hide. Start turns two keys into a context, which XtsDecrypt takes as const together with a
 * 16-byte tweak, so one context can serve several calls. The decryption comparisons build it
 * inside the path loop, so key setup runs under the same path as the decryption.
 */
#include <gtest/gtest.h>

#include "crypto/xts.h"
#include "crypto_test_support.h"

namespace {

Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// IEEE 1619 annex B. The tweak is the data-unit sequence number as 16 little-endian bytes.
struct Ieee1619Case {
  // Everything but the plaintext is hex text; Key1 is the data key and Key2 encrypts the tweak.
  const char *Name;
  const char *Key1;
  const char *Key2;
  const char *Tweak;
  Bytes Plain;
  const char *Cipher;
};

std::vector<Ieee1619Case> Ieee1619Cases() {
  const char *k1 = "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0";
  const char *k2 = "bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0";
  // Read as a little-endian number this is 0x123456789a. Vectors 15 to 18 share it and both keys,
  // and differ only in having 1 to 4 bytes after the first whole block.
  const char *seq = "9a785634120000000000000000000000";
  return {
      {"vector 1 (equal keys)", "00000000000000000000000000000000", "00000000000000000000000000000000",
       "00000000000000000000000000000000", Bytes(32, 0),
       "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e"},
      {"vector 2", "11111111111111111111111111111111", "22222222222222222222222222222222",
       "33333333330000000000000000000000", Bytes(32, 0x44),
       "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
      {"vector 3", "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0", "22222222222222222222222222222222",
       "33333333330000000000000000000000", Bytes(32, 0x44),
       "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
      {"vector 15, r = 1", k1, k2, seq, Counting(17), "6c1625db4671522d3d7599601de7ca09ed"},
      {"vector 16, r = 2", k1, k2, seq, Counting(18), "d069444b7a7e0cab09e24447d24deb1fedbf"},
      {"vector 17, r = 3", k1, k2, seq, Counting(19), "e5df1351c0544ba1350b3363cd8ef4beedbf9d"},
      {"vector 18, r = 4", k1, k2, seq, Counting(20), "9d84c813f719aa2c7be3f66171c7c5c2edbf9dac"},
  };
}

// One length is passed for both keys, so key2 must be at least as long as key1. The check is an
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
XtsContext Start(const Bytes &key1, const Bytes &key2) {
  XtsContext ctx;
  EXPECT_EQ(0, XtsStart(0, nullptr, key1.data(), static_cast<uint32_t>(key1.size()), key2.data(), 16, 0, 0, &ctx));
  return ctx;
}

TEST(Xts, Ieee1619VectorsOnEveryPath) {
  ForEachPath(AesPaths(), [] {
    for (const auto &c : Ieee1619Cases()) {
      SCOPED_TRACE(c.Name);
      const XtsContext ctx = Start(Hex(c.Key1), Hex(c.Key2));
      const Bytes cipher = Hex(c.Cipher);
      const Bytes tweak = Hex(c.Tweak);
      // Ciphertext stealing adds no padding, so output and input have the same size even for 17
      // bytes.
      Bytes out(cipher.size());
      ASSERT_EQ(0, XtsDecrypt(cipher.data(), cipher.size(), out.data(), tweak.data(), &ctx));
      EXPECT_EQ(ToHex(c.Plain), ToHex(out));
    }
  });
}

// Lengths around the stealing boundary and the instruction path's step widths, both key sizes, out of place
// and in place; 304 bytes is the boot-info payload (19 whole blocks).
TEST(Xts, AgreesWithOpenSslForRandomInputsAndInPlace) {
  std::mt19937 rng(1619);
  // 16 is the shortest length XTS can take, and 4111 is 256 whole blocks plus the longest possible
  // tail of 15 bytes.
  const size_t lengths[] = {16, 17, 31, 32, 33, 47, 63, 64, 65, 127, 128, 129, 143, 144, 145, 304, 4096, 4111};
  ForEachPath(AesPaths(), [&] {
    // The length is that of each key, so 16 means AES-128 with 32 bytes of key material in total.
    for (size_t keyLength : {16, 32}) {
      for (size_t length : lengths) {
        SCOPED_TRACE(testing::Message() << keyLength << "-byte keys, " << length << " bytes");
        const Bytes key1 = RandomBytes(rng, keyLength);
        const Bytes key2 = RandomBytes(rng, keyLength);
        const Bytes tweak = RandomBytes(rng, 16);
        const Bytes plain = RandomBytes(rng, length);
        const Bytes cipher = OpenSslXtsEncrypt(key1, key2, tweak, plain);
        const XtsContext ctx = Start(key1, key2);
        Bytes out(length);
        ASSERT_EQ(0, XtsDecrypt(cipher.data(), length, out.data(), tweak.data(), &ctx));
        ASSERT_EQ(plain, out);
        Bytes inPlace = cipher;
        // Source and destination are one buffer here, so each ciphertext byte must be read before
        // its place is overwritten; stealing makes this delicate, since the last two blocks depend
        // on each other.
        ASSERT_EQ(0, XtsDecrypt(inPlace.data(), length, inPlace.data(), tweak.data(), &ctx));
        ASSERT_EQ(plain, inPlace);
      }
    }
  });
}

// OpenSSL has no 192-bit XTS; encrypting with its single-block AES and the XTS rule checks ours.
TEST(Xts, Aes192KeysDecryptWholeBlocks) {
  std::mt19937 rng(192);
  const Bytes key1 = RandomBytes(rng, 24), key2 = RandomBytes(rng, 24), tweak = RandomBytes(rng, 16);
  const Bytes plain = RandomBytes(rng, 16 * 11);
  // The first block's mask is the tweak encrypted under key 2. The same declaration also creates
  // cipher, which starts empty and grows by 16 bytes a block.
  Bytes t = OpenSslEcbEncrypt(key2, tweak), cipher;
  for (size_t b = 0; b < 11; ++b) {
    Bytes x(16);
    // The mask is applied before and after the block encryption, and the same mask must be used
    // both times.
    for (int i = 0; i < 16; ++i) x[i] = plain[16 * b + i] ^ t[i];
    x = OpenSslEcbEncrypt(key1, x);
    for (int i = 0; i < 16; ++i) cipher.push_back(x[i] ^ t[i]);
    // The top bit has to be saved first, because the shift below overwrites t[15].
    const uint8_t carry = t[15] >> 7;
    // Doubles the mask as a 128-bit little-endian number. Going from the high byte down means t[i
    // - 1] still holds its old value when its top bit is taken.
    for (int i = 15; i > 0; --i) t[i] = static_cast<uint8_t>(t[i] << 1 | t[i - 1] >> 7);
    // A bit shifted out of the top is folded back as 0x87, the reduction for this field. A mask of
    // all zeros but for t[15] = 0x80 becomes 0x87 followed by fifteen zeros.
    t[0] = static_cast<uint8_t>(t[0] << 1) ^ (carry ? 0x87 : 0);
  }
  ForEachPath(AesPaths(), [&] {
    const XtsContext ctx = Start(key1, key2);
    Bytes out(cipher.size());
    ASSERT_EQ(0, XtsDecrypt(cipher.data(), cipher.size(), out.data(), tweak.data(), &ctx));
    EXPECT_EQ(plain, out);
  });
}

TEST(Xts, StartResultCodes) {
  // The key buffer has 32 bytes, so the row that passes 128 also requires the length to be refused
  // before that much key is read.
  const Bytes key(32, 7);
  XtsContext ctx;
  struct Row {
    const char *What;
    const uint8_t *Key1;
    uint32_t Length;
    const uint8_t *Key2;
    XtsContext *Context;
    int Result;
  };
  const Row rows[] = {
      {"16-byte keys", key.data(), 16, key.data(), &ctx, 0},
      {"24-byte keys", key.data(), 24, key.data(), &ctx, 0},
      {"32-byte keys", key.data(), 32, key.data(), &ctx, 0},
      {"20-byte keys", key.data(), 20, key.data(), &ctx, kXtsKeySize},
      {"length in bits", key.data(), 128, key.data(), &ctx, kXtsKeySize},
      {"no key 1", nullptr, 16, key.data(), &ctx, kXtsInvalid},
      {"no key 2", key.data(), 16, nullptr, &ctx, kXtsInvalid},
      {"no context", key.data(), 16, key.data(), nullptr, kXtsInvalid},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.What);
    EXPECT_EQ(row.Result, XtsStart(0, nullptr, row.Key1, row.Length, row.Key2, 16, 0, 0, row.Context));
  }
}

// Two kinds of refusal are kept apart: a length below one block gives kXtsInvalid, a missing
// pointer gives kXtsFailed.
TEST(Xts, DecryptResultCodesLeaveOutputAlone) {
  const Bytes key(16, 9), tweak(16, 1), in(32, 2);
  const XtsContext ctx = Start(key, Bytes(16, 8));
  Bytes out(32, 0xEE);
  EXPECT_EQ(kXtsInvalid, XtsDecrypt(in.data(), 15, out.data(), tweak.data(), &ctx));
  EXPECT_EQ(kXtsInvalid, XtsDecrypt(in.data(), 0, out.data(), tweak.data(), &ctx));
  EXPECT_EQ(kXtsFailed, XtsDecrypt(nullptr, 32, out.data(), tweak.data(), &ctx));
  EXPECT_EQ(kXtsFailed, XtsDecrypt(in.data(), 32, nullptr, tweak.data(), &ctx));
  EXPECT_EQ(kXtsFailed, XtsDecrypt(in.data(), 32, out.data(), nullptr, &ctx));
  EXPECT_EQ(kXtsFailed, XtsDecrypt(in.data(), 32, out.data(), tweak.data(), nullptr));
  // One comparison at the end covers every call above that was given this buffer; a single written
  // byte would break the 0xEE fill.
  EXPECT_EQ(Bytes(32, 0xEE), out);
}

}  // namespace
