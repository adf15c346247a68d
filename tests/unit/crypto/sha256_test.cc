/*
 * Checks SHA-256 at three levels: one-call digests against fixed answers, init/update/final
 * against OpenSSL, and the two block compressors against each other. The first two run under
 * ForEachPath, while the last calls both compressors by name and so depends on what the host
 * supports. Random inputs come from generators with fixed seeds.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "crypto/sha256.h"
#include "crypto/sha256_paths.h"
#include "crypto_test_support.h"

namespace {

// FIPS 180-4 examples, with the padding boundaries at 55, 56 and 64 bytes.
TEST(Sha256, PublishedDigestsOnEveryPath) {
  struct Row {
    std::string Message;
    const char *Digest;
  };
  // Padding takes at least 9 bytes, a marker and an 8-byte bit count, so the 56-byte message needs
  // 65 and spills into a second block. A million bytes is exactly 15625 blocks, which leaves the
  // padding a block of its own.
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  ForEachPath(ShaPaths(), [&] {
    for (const Row &row : rows) {
      SCOPED_TRACE(row.Message.size());
      uint8_t digest[32];
      // The return value is compared as a pointer: success hands back the caller's own buffer.
      EXPECT_EQ(digest, Sha256Digest(row.Message.data(), row.Message.size(), digest));
      EXPECT_EQ(row.Digest, ToHex(digest, 32));
    }
  });
}

// Random messages fed in random pieces agree with OpenSSL, whatever the split.
TEST(Sha256, PiecewiseUpdatesAgreeWithOpenSsl) {
  // Seeded outside the path loop, so the sequence runs on and each path gets different messages.
  std::mt19937 rng(1804);
  ForEachPath(ShaPaths(), [&] {
    for (size_t length : {1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4097}) {
      SCOPED_TRACE(length);
      const Bytes message = RandomBytes(rng, length);
      uint8_t expected[32];
      SHA256(message.data(), message.size(), expected);
      Sha256Context ctx;
      Sha256Init(&ctx);
      for (size_t at = 0; at < length;) {
        // The piece can be 0 to 79 bytes, so empty updates and pieces longer than a block both
        // occur; the minimum keeps the last one inside the message.
        const size_t piece = std::min<size_t>(length - at, rng() % 80);
        Sha256Update(&ctx, message.data() + at, piece);
        at += piece;
      }
      uint8_t digest[32];
      Sha256Final(&ctx, digest);
      EXPECT_EQ(ToHex(expected, 32), ToHex(digest, 32));
    }
  });
}

TEST(Sha256, CompressionPathsAgreeOverManyBlocks) {
  // The skip has to come before the direct call below, which would execute instructions the host
  // lacks.
  if (!HostHasShaInstructions()) GTEST_SKIP() << "this host has no SHA instructions";
  std::mt19937 rng(7);
  const Bytes data = RandomBytes(rng, 64 * 37);
  uint32_t a[8], b[8];
  // Both compressors start from the same random state instead of the standard initial value, so
  // any chaining state is expected to work.
  for (int i = 0; i < 8; ++i) a[i] = b[i] = static_cast<uint32_t>(rng());
  Sha256CompressPortable(a, data.data(), 37);
  Sha256CompressNi(b, data.data(), 37);
  EXPECT_EQ(0, memcmp(a, b, sizeof a));
}

TEST(Sha256, NoOutputBufferGivesNothing) {
  EXPECT_EQ(nullptr, Sha256Digest("abc", 3, nullptr));
}

}  // namespace
