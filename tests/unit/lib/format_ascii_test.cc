// The 8-bit engine, through FormatToBufferSized so that every row also proves the buffer limit is kept.
#include <gtest/gtest.h>

#include <string>

#include "lib/format_ascii.h"

namespace {

struct Row {
  int line;
  const char *expected;
  // Each row carries its own call, so arguments of different types reach the variadic formatter
  // unchanged.
  UINTN (*format)(CHAR8 *buffer, UINTN size);
};

// The lambda captures nothing, which lets it convert to the plain function pointer in Row; a row's
// arguments therefore cannot refer to local variables.
#define ROW(expected, ...) \
  Row { __LINE__, expected, [](CHAR8 *b, UINTN n) { return FormatToBufferSized(b, n, __VA_ARGS__); } }

// A width is a minimum and counts the sign, so -42 in five places is the sign, two blanks and two
// digits. For %p it counts the digits alone: %04p gives 0x and then 00ff. Strings are padded on
// the right, numbers on the left.
const Row kRows[] = {
    ROW("plain text", "plain text"),
    ROW("-1", "%d", 0xFFFFFFFFu),
    ROW("-2147483648", "%d", INT32_MIN),
    ROW("42", "%d", 42),
    ROW("0", "%d", 0),
    ROW("-  42", "%5d", -42),  // sign, then padding, then digits
    ROW("-0042", "%05d", -42),
    ROW("00000000000001234", "%017qx", UINT64_C(0x1234)),
    ROW("0000000000001234", "%016qx", UINT64_C(0x1234)),
    ROW("00000ABC", "%08lX", UINT64_C(0xABC)),
    ROW("ffffffffffffffff", "%llx", UINT64_MAX),
    ROW("deadbeef", "%x", 0xDEADBEEFu),
    ROW("DEADBEEF", "%X", 0xDEADBEEFu),
    ROW("17", "%o", 15u),
    ROW("17", "%O", 15u),
    ROW("  7f", "%4x", 0x7Fu),
    ROW("7f", "% x", 0x7Fu),  // a blank is ignored
    ROW("12345", "%2d", 12345),  // a short width never cuts
    ROW("0xabcdef0123 and cd", "%p and %x", UINT64_C(0xABCDEF0123), 0xCDu),
    ROW("0xABCDEF0123", "%P", UINT64_C(0xABCDEF0123)),
    ROW("0x00ff", "%04p", UINT64_C(0xFF)),
    ROW("A", "%c", 'A'),
    ROW("ab   |ab   |", "%5s|%5s|", "ab", "ab"),  // each field padded for itself
    ROW("abcdef", "%3s", "abcdef"),
    ROW("(null)", "%s", static_cast<const char *>(nullptr)),
    ROW("(null)    .", "%10S.", static_cast<const char16_t *>(nullptr)),
    ROW("Wide  .", "%6S.", u"Wide"),
    ROW("\xE9", "%S", u"\u01E9"),  // the low byte of each unit
    ROW("50", "50%%"),             // "%%" prints nothing
    ROW("ab", "a%yb"),             // nor does any other unknown conversion
    ROW("end", "end%"),            // a "%" at the very end stops
    ROW("-9223372036854775808", "%lld", INT64_MIN),
    ROW("4294967296", "%qd", INT64_C(4294967296)),
};

#undef ROW

TEST(FormatAscii, Conversions) {
  for (const Row &row : kRows) {
    CHAR8 buffer[128];
    // The fill is not zero, so a missing terminator would show up as extra characters in the
    // comparison.
    memset(buffer, 0x5A, sizeof(buffer));
    UINTN n = row.format(buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer), row.expected) << "row at line " << row.line;
    EXPECT_EQ(n, strlen(row.expected)) << "row at line " << row.line;
  }
}

TEST(FormatAscii, SizedBufferCutsAndTerminates) {
  // A size includes the NUL: 6 leaves room for hello and 7 for the blank after it.
  struct Case {
    int line;
    UINTN size;
    const char *expected;
  } cases[] = {
      {__LINE__, 1, ""}, {__LINE__, 2, "h"}, {__LINE__, 6, "hello"}, {__LINE__, 7, "hello "}, {__LINE__, 64, "hello 123"},
  };
  for (const Case &c : cases) {
    CHAR8 buffer[16];
    memset(buffer, 0x5A, sizeof(buffer));
    UINTN n = FormatToBufferSized(buffer, c.size, "hello %d", 123);
    EXPECT_STREQ(buffer, c.expected) << "line " << c.line;
    EXPECT_EQ(n, strlen(c.expected)) << "line " << c.line;
    // Bytes from the given size on must keep the fill; for size 64 there are none to check.
    for (UINTN i = c.size; i < sizeof(buffer); i++) ASSERT_EQ(buffer[i], 0x5A) << "written past the size, line " << c.line;
  }
  // With size 0 there is no room even for the NUL, so nothing may be written.
  CHAR8 untouched = 0x5A;
  EXPECT_EQ(FormatToBufferSized(&untouched, 0, "x"), 0u);
  EXPECT_EQ(untouched, 0x5A);
}

TEST(FormatAscii, UnlimitedBufferTerminates) {
  CHAR8 buffer[32];
  memset(buffer, 0x5A, sizeof(buffer));
  // There is no size argument here, so the caller must provide room for the text and its NUL.
  EXPECT_EQ(FormatToBuffer(buffer, "%s=%x", "key", 0x10u), 6u);
  EXPECT_STREQ(buffer, "key=10");
}

// Appends each character to the string passed as context; the length of that string serves as the
// count.
void CountingOutput(CHAR16 c, void *context) { static_cast<std::u16string *>(context)->push_back(c); }

// PrintCore takes a va_list, so this wrapper turns a plain argument list into one. It returns the
// length of the whole string, including what was in it before.
UINTN PrintVia(std::u16string *out, const CHAR8 *format, ...) {
  va_list args;
  va_start(args, format);
  PrintCore(format, CountingOutput, out, args);
  va_end(args);
  return out->size();
}

TEST(FormatAscii, PrintCoreHandsEveryCharacterToTheOutput) {
  std::u16string out;
  // Expanding tabs and line feeds is left to the console output, which is why they arrive here as
  // they are.
  PrintVia(&out, "a\tb\n%c", 0x263A);  // control characters pass untouched; %c keeps 16 bits
  EXPECT_EQ(out, u"a\tb\n\u263A");
}

}  // namespace
