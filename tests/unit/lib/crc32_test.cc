/*
 * Checks two CRCs against known check values, and the first also against a bit-at-a-time
 * computation. Crc32 takes and returns finished values, so a result can be fed back in to
 * continue, while the Crc32c calls work on a raw state that the caller seeds first and inverts at
 * the end. An unsupported kind must leave the caller's data alone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/crc32.h"

namespace {

TEST(Crc32, CheckValueAndContinuation) {
  const char *digits = "123456789";
  EXPECT_EQ(Crc32(0, digits, 9), 0xCBF43926u);
  EXPECT_EQ(Crc32(Crc32(Crc32(0, digits, 2), digits + 2, 0), digits + 2, 7), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, digits, 0), 0u);
}

TEST(Crc32, MatchesBitwiseReferenceOnEveryByteValue) {
  std::vector<UINT8> data(1024);
  // 7 is odd, so each run of 256 bytes holds every value once; i >> 8 makes the runs differ.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<UINT8>(i * 7 + (i >> 8));
  UINT32 crc = 0xFFFFFFFFu;
  for (UINT8 b : data) {
    crc ^= b;
    // 0u - (crc & 1) is all ones for a set low bit and 0 otherwise, which applies the polynomial
    // without a branch.
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  EXPECT_EQ(Crc32(0, data.data(), data.size()), ~crc);
}

TEST(Crc32c, CheckValueThroughTheUpdateInterface) {
  UINT8 seed[8] = {};
  ASSERT_EQ(Crc32cInit(kChecksumCrc32c, seed), 8u);
  for (UINT8 b : seed) ASSERT_EQ(b, 0xFF);
  UINT32 state;
  memcpy(&state, seed, sizeof(state));
  Crc32cUpdate(kChecksumCrc32c, "1234", 4, &state);
  Crc32cUpdate(kChecksumCrc32c, "56789", 5, &state);
  EXPECT_EQ(~state, 0xE3069283u);
}

TEST(Crc32c, OtherKindsDoNothing) {
  UINT8 seed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(Crc32cInit(2, seed), 0u);
  EXPECT_EQ(seed[0], 1);
  UINT32 state = 0x1234;
  Crc32cUpdate(0, "abc", 3, &state);
  EXPECT_EQ(state, 0x1234u);
}

}  // namespace
