#include <gtest/gtest.h>

#include <cstring>

#include "lib/memory_utils.h"
#include "lib/string_utils.h"

namespace {

TEST(StringUtils, ComparisonsTakeCharactersAsSignedBytes) {
  EXPECT_EQ(StringCompare("abc", "abc"), 0);
  EXPECT_LT(StringCompare("ab", "abc"), 0);
  EXPECT_EQ(StringCompare("a\x80", "a\x01"), -128 - 1);  // 0x80 is negative as a signed byte
  EXPECT_EQ(StringCompareN("abcX", "abcY", 3), 0);
  EXPECT_EQ(StringCompareN("ab\0X", "ab\0Y", 4), 0);  // stops after the NUL
  EXPECT_EQ(StringCompareNCaseBlind("KERNEL", "kernel", 6), 0);
  EXPECT_NE(StringCompareNCaseBlind("kernel", "kernem", 6), 0);
  EXPECT_EQ(StringCompareNCaseBlind("@", "`", 1), 0);  // only bit 5 is ignored, nothing smarter
  EXPECT_EQ(StringLength(""), 0u);
  EXPECT_EQ(StringSize("abc"), 4u);
}

TEST(StringUtils, CopiesAndAppends) {
  char buffer[16];
  memset(buffer, 'Z', sizeof(buffer));
  StringCopyN(buffer, "ab", 8);
  EXPECT_EQ(std::string(buffer, 4), std::string("ab\0Z", 4));  // no padding after the NUL
  memset(buffer, 'Z', sizeof(buffer));
  StringCopyN(buffer, "abcdef", 3);
  EXPECT_EQ(std::string(buffer, 4), "abcZ");  // a cut copy is not terminated
  CHAR8 *end = StringCopyEnd(buffer, "xy");
  EXPECT_EQ(end, buffer + 3);
  StringAppend(buffer, "z");
  EXPECT_STREQ(buffer, "xyz");
}

TEST(StringUtils, WideStrings) {
  CHAR16 buffer[16];
  WideCopy(buffer, u"System");
  WideAppend(buffer, u"\\x");
  EXPECT_EQ(std::u16string(buffer), u"System\\x");
  EXPECT_EQ(WideLength(buffer), 8u);
  EXPECT_EQ(WideSize(buffer), 18u);
  EXPECT_EQ(WideCompare(u"abc", u"abc"), 0);
  EXPECT_GT(WideCompare(u"\u00E9", u"e"), 0);

  const CHAR16 *text = u"\\com.orvel.recovery.boot\\quarn.efi";
  EXPECT_EQ(WideFind(text, u"com.orvel.recovery.boot"), text + 1);
  EXPECT_EQ(WideFind(text, u""), text);
  EXPECT_EQ(WideFind(text, u"quarn.efix"), nullptr);
  EXPECT_EQ(WideFind(u"aab", u"ab"), static_cast<const CHAR16 *>(u"aab") + 1);  // retries after a partial match
  EXPECT_EQ(WideFind(u"", u"a"), nullptr);
}

TEST(MemoryUtils, CompareFindsTheFirstDifferenceOnEveryPath) {
  alignas(8) UINT8 a[24], b[24];
  for (size_t at : {0, 5, 8, 13, 23}) {
    for (int i = 0; i < 24; i++) a[i] = b[i] = static_cast<UINT8>(i);
    a[at] = 0x90;  // negative as a signed byte
    b[at] = 0x10;
    if (at < 23) b[at + 1] = 0x7F;  // a later, opposite difference must not win
    // Aligned whole words, then an odd length that takes the byte path.
    EXPECT_EQ(CompareMemory(a, b, 24), static_cast<INT8>(0x90) - 0x10) << at;
    EXPECT_EQ(CompareMemory(a, b, at + 1), static_cast<INT8>(0x90) - 0x10) << at;
    EXPECT_EQ(CompareBytes(a, b, 24), 0x90 - 0x10) << at;
  }
  EXPECT_EQ(CompareMemory(a, a, 24), 0);
  EXPECT_EQ(CompareMemory(a, b, 0), 0);
}

TEST(MemoryUtils, CopyFillAndMove) {
  alignas(8) UINT8 buffer[40];
  for (int i = 0; i < 40; i++) buffer[i] = static_cast<UINT8>(i);
  // The forward copy with the destination above the source repeats the pattern, as a byte loop does.
  CopyMemory(buffer + 1, buffer, 8);
  for (int i = 0; i < 9; i++) EXPECT_EQ(buffer[i], 0) << i;
  for (int i = 0; i < 40; i++) buffer[i] = static_cast<UINT8>(i);
  CopyMemory(buffer, buffer + 8, 32);  // aligned words, overlapping downwards
  for (int i = 0; i < 32; i++) EXPECT_EQ(buffer[i], i + 8) << i;
  for (int i = 0; i < 40; i++) buffer[i] = static_cast<UINT8>(i);
  MoveMemory(buffer + 3, buffer, 30);
  for (int i = 0; i < 30; i++) EXPECT_EQ(buffer[i + 3], i) << i;
  UINT8 target[4] = {};
  EXPECT_EQ(CopyMemoryFrom("wxyz", target, 4), target);
  EXPECT_EQ(memcmp(target, "wxyz", 4), 0);
  for (int i = 0; i < 40; i++) buffer[i] = static_cast<UINT8>(i);
  EXPECT_EQ(FillMemory(buffer, 3, 0xEE), buffer);
  EXPECT_EQ(buffer[2], 0xEE);
  EXPECT_EQ(buffer[3], 3);
}

TEST(MemoryUtils, GuidEqual) {
  EFI_GUID a = EFI_GLOBAL_VARIABLE, b = EFI_GLOBAL_VARIABLE;
  EXPECT_TRUE(GuidEqual(&a, &b));
  b.Data4[7] ^= 1;
  EXPECT_FALSE(GuidEqual(&a, &b));
}

}  // namespace
