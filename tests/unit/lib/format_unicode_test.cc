// The UTF-16 engine: conversions, its numeric field rules, and the sized destination.
#include <gtest/gtest.h>

#include <string>

#include "lib/format_unicode.h"

namespace {

struct Row {
  int line;
  const char16_t *expected;
  UINTN (*format)(CHAR16 *buffer, UINTN size);
};

#define ROW(expected, ...) \
  Row { __LINE__, expected, [](CHAR16 *b, UINTN n) { return UnicodeSPrint(b, n, __VA_ARGS__); } }

const EFI_GUID kGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
const EFI_TIME kTime = {2024, 5, 1, 9, 7, 3, 0, 0, 0, 0, 0};

const Row kRows[] = {
    ROW(u"1F", u"%x", UINT64_C(0x1F)),
    ROW(u"000000000000001F", u"%X", UINT64_C(0x1F)),
    ROW(u"1,234,567", u"%,d", INT64_C(1234567)),
    ROW(u"-1,234", u"%,d", INT64_C(-1234)),
    ROW(u"123", u"%,d", INT64_C(123)),
    ROW(u"  -42", u"%5d", INT64_C(-42)),  // padding in front of the sign
    ROW(u"  -42", u"%05d", INT64_C(-42)),  // and never zeros before a negative
    ROW(u"00042", u"%05d", INT64_C(42)),
    ROW(u"42", u"%-5d", INT64_C(42)),      // left-justified numbers are not padded
    ROW(u"2345", u"%04x", UINT64_C(0x12345)),  // a given width keeps the last digits
    ROW(u"AB", u"%02x", UINT64_C(0x1AB)),
    ROW(u"12345", u"%x", UINT64_C(0x12345)),   // no width, no cut
    ROW(u"00000000000000000000000000042", u"%040d", INT64_C(42)),  // widths stop at 29
    ROW(u"   7", u"%*d", UINTN(4), INT64_C(7)),
    ROW(u"-9223372036854775808", u"%d", INT64_MIN),
    ROW(u"42", u"%+ ld", INT64_C(42)),
    ROW(u"ab   |ab   |", u"%5a|%5a|", "ab", "ab"),
    ROW(u"wide  .", u"%6s.", u"wide"),
    ROW(u"wide.", u"%S.", u"wide"),
    ROW(u"<null string>", u"%a", static_cast<const char *>(nullptr)),
    ROW(u"<null string>", u"%s", static_cast<const char16_t *>(nullptr)),
    ROW(u"Z", u"%c", static_cast<UINT64>('Z')),
    ROW(u"8BE4DF61-93CA-11D2-AA0D-00E098032B8C", u"%g", &kGuid),
    ROW(u"[]", u"[%g]", static_cast<const EFI_GUID *>(nullptr)),
    ROW(u"05/01/2024  09:07", u"%t", &kTime),
    ROW(u"Success", u"%r", EFI_SUCCESS),
    ROW(u"Warning Buffer Too Small", u"%r", EFI_WARN_BUFFER_TOO_SMALL),
    ROW(u"Not Found", u"%r", EFI_NOT_FOUND),
    ROW(u"Protocol Error", u"%r", EFI_PROTOCOL_ERROR),
    ROW(u"8000000000000019", u"%r", EFI_INCOMPATIBLE_VERSION),  // no text: 16 hexadecimal digits
    ROW(u"0000000000000005", u"%r", EFI_WARN_STALE_DATA),
    ROW(u"100%", u"100%%"),
    ROW(u"q", u"%q"),  // an unknown conversion character is copied
    ROW(u"a\r\nb", u"a\nb"),
};

#undef ROW

TEST(FormatUnicode, Conversions) {
  for (const Row &row : kRows) {
    CHAR16 buffer[128];
    UINTN n = row.format(buffer, sizeof(buffer));
    EXPECT_EQ(std::u16string(buffer), row.expected) << "row at line " << row.line;
    EXPECT_EQ(n, std::char_traits<char16_t>::length(row.expected) + 1) << "row at line " << row.line;
  }
}

TEST(FormatUnicode, DestinationLimit) {
  struct Case {
    int line;
    UINTN size;
    const char16_t *format;
    const char16_t *expected;
  } cases[] = {
      {__LINE__, 8, u"abcdef", u"abc"},  // 8 bytes: three characters and the NUL
      {__LINE__, 2, u"abcdef", u""},
      {__LINE__, 3, u"abcdef", u""},
      {__LINE__, 9, u"abcdef", u"abc"},
      {__LINE__, 8, u"", u""},
      {__LINE__, 8, u"ab\n", u"ab\n"},   // one character of room left: the line feed alone
      {__LINE__, 10, u"ab\n", u"ab\r\n"},
      {__LINE__, 8, u"%5a", u"abc"},     // padding stops at the end as well
  };
  for (const Case &c : cases) {
    CHAR16 buffer[16];
    for (CHAR16 &u : buffer) u = 0x5A5A;
    UINTN n = UnicodeSPrint(buffer, c.size, c.format, "abcdef");
    EXPECT_EQ(std::u16string(buffer), c.expected) << "line " << c.line;
    EXPECT_EQ(n, std::char_traits<char16_t>::length(c.expected) + 1) << "line " << c.line;
    for (UINTN i = c.size / 2; i < 16; i++) ASSERT_EQ(buffer[i], 0x5A5A) << "written past the size, line " << c.line;
  }
  CHAR16 untouched = 0x5A5A;
  EXPECT_EQ(UnicodeSPrint(&untouched, 1, u"x"), 0u);
  EXPECT_EQ(untouched, 0x5A5A);
}

}  // namespace
