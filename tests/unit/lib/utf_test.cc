#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/utf.h"

namespace {

TEST(Utf8ToUtf16, Table) {
  struct Row {
    int line;
    std::string bytes;
    UINTN max_chars;
    UINTN dst_size;
    std::u16string expected;
  } rows[] = {
      {__LINE__, "\xC3\xA9", 100, 64, u"\u00E9"},
      {__LINE__, "\x80", 100, 64, u""},                  // a lone continuation byte ends decoding
      {__LINE__, "a\xE2\x82\xAC" "b", 100, 64, u"a\u20ACb"},
      {__LINE__, "\xED\xA0\x80", 100, 64, u"\xD800"},    // an encoded surrogate comes back as that unit
      {__LINE__, "ab\xF0\x9F\x98\x80" "c", 100, 64, u"ab"},  // no 4-byte sequences
      {__LINE__, "a\xC3", 100, 64, u"a"},                // cut sequence before the NUL: nothing past it is read
      {__LINE__, "a\xE2\x82", 100, 64, u"a"},
      {__LINE__, "a\xC3(", 100, 64, u"a"},               // a continuation that is not 10xxxxxx
      {__LINE__, "\xC0\x80x", 100, 64, std::u16string(u"\0x", 2)},  // over-long forms decode as their value
      {__LINE__, "abcdef", 3, 64, u"abc"},               // the character count
      {__LINE__, "\xC3\xA9\xC3\xA9\xC3\xA9", 2, 64, u"\u00E9\u00E9"},  // counts characters, not bytes
      {__LINE__, "abcdef", 100, 8, u"abc"},              // 8 bytes: three units and the NUL
      {__LINE__, "abcdef", 100, 2, u""},
      {__LINE__, "", 100, 64, u""},
  };
  for (const Row &r : rows) {
    std::vector<CHAR16> dst(32, 0x5A5A);
    UINTN units = 99;
    ASSERT_EQ(Utf8ToUtf16(r.bytes.c_str(), r.max_chars, dst.data(), &units, r.dst_size), EFI_SUCCESS) << r.line;
    EXPECT_EQ(std::u16string(dst.data(), units ? units - 1 : 0), r.expected) << "line " << r.line;
    EXPECT_EQ(units, r.expected.size() + 1) << "line " << r.line;
    EXPECT_EQ(dst[r.expected.size()], 0) << "line " << r.line;
    for (UINTN i = r.dst_size / 2; i < dst.size(); i++) ASSERT_EQ(dst[i], 0x5A5A) << "past the size, line " << r.line;
  }
  CHAR16 one = 0x5A5A;
  UINTN units = 99;
  EXPECT_EQ(Utf8ToUtf16("abc", 10, &one, &units, 1), EFI_SUCCESS);
  EXPECT_EQ(units, 0u);
  EXPECT_EQ(one, 0x5A5A);
}

TEST(Utf16ToUtf8, Table) {
  struct Row {
    int line;
    std::u16string units;
    UINTN dst_size;
    UINTN byte_order;
    std::string expected;
  } rows[] = {
      {__LINE__, u"A\u00E9\u20AC", 64, 0, "A\xC3\xA9\xE2\x82\xAC"},
      {__LINE__, u"\xD83D\xDE00", 64, 0, "\xED\xA0\xBD\xED\xB8\x80"},  // surrogates are encoded one by one
      {__LINE__, std::u16string(u"a\0b", 3), 64, 0, "ab"},              // NUL units are skipped
      {__LINE__, u"\x4100\xE900", 64, kUtf16ByteSwapped, "A\xC3\xA9"},
      {__LINE__, u"\x4100", 64, 1, "\xE4\x84\x80"},                     // any other order is native
      {__LINE__, u"\u00E9\u00E9", 4, 0, "\xC3\xA9"},   // the second sequence needs the terminator's byte
      {__LINE__, u"\u00E9\u00E9", 5, 0, "\xC3\xA9\xC3\xA9"},
      {__LINE__, u"a\u20ACb", 4, 0, "a"},              // the first sequence that does not fit ends encoding
      {__LINE__, u"abc", 1, 0, ""},
  };
  for (const Row &r : rows) {
    std::vector<CHAR8> dst(32, 'Z');
    UINTN written = 99;
    ASSERT_EQ(Utf16ToUtf8(r.units.data(), r.units.size(), dst.data(), r.dst_size, r.byte_order, &written),
              EFI_SUCCESS)
        << r.line;
    EXPECT_EQ(std::string(dst.data()), r.expected) << "line " << r.line;
    EXPECT_EQ(written, r.expected.size()) << "line " << r.line;
    for (UINTN i = r.dst_size; i < dst.size(); i++) ASSERT_EQ(dst[i], 'Z') << "past the size, line " << r.line;
  }
  CHAR8 untouched = 'Z';
  EXPECT_EQ(Utf16ToUtf8(u"abc", 3, &untouched, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(untouched, 'Z');
}

}  // namespace
