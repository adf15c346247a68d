#include <gtest/gtest.h>

#include "lib/number_parse.h"

namespace {

TEST(ParseInteger, Table) {
  struct Row {
    int line;
    const char *text;
    UINTN base;
    UINT64 value;
    size_t end;  // offset of the end position
  } rows[] = {
      {__LINE__, "123", 10, 123, 3},
      {__LINE__, " \t\n42x", 0, 42, 5},
      {__LINE__, "0x1F", 0, 0x1F, 4},
      {__LINE__, "0X1f", 16, 0x1F, 4},
      {__LINE__, "1f", 16, 0x1F, 2},
      {__LINE__, "017", 0, 017, 3},
      {__LINE__, "09", 0, 0, 1},       // octal: the 9 is not a digit
      {__LINE__, "0x", 0, 0, 1},       // no hexadecimal digit: just the octal 0
      {__LINE__, "0xg", 16, 0, 1},
      {__LINE__, "-5", 10, UINT64_C(0) - 5, 2},
      {__LINE__, "+7", 10, 7, 2},
      {__LINE__, "zz", 16, 0, 0},      // no digit: the end is the start of the text
      {__LINE__, "-", 10, 0, 0},
      {__LINE__, "", 0, 0, 0},
      {__LINE__, "18446744073709551615", 10, UINT64_MAX, 20},
      {__LINE__, "18446744073709551616", 10, UINT64_MAX, 20},  // overflow: all ones
      {__LINE__, "-99999999999999999999", 10, UINT64_MAX, 21},  // overflow is not negated
      {__LINE__, "ffffffffffffffff", 16, UINT64_MAX, 16},
      {__LINE__, "12", 7, 0, 0},       // unsupported base
      {__LINE__, "777", 8, 0777, 3},
      {__LINE__, "8", 8, 0, 0},
  };
  for (const Row &r : rows) {
    const CHAR8 *end = nullptr;
    EXPECT_EQ(ParseInteger(r.text, &end, r.base), r.value) << "line " << r.line;
    EXPECT_EQ(static_cast<size_t>(end - r.text), r.end) << "line " << r.line;
  }
  EXPECT_EQ(ParseInteger("10", nullptr, 16), 16u);
}

TEST(ParseDecimal, Table) {
  struct Row {
    int line;
    const char *text;
    UINT32 value;
  } rows[] = {
      {__LINE__, "0", 0},           {__LINE__, " \t 250ms", 250}, {__LINE__, "", 0},
      {__LINE__, "x12", 0},         {__LINE__, "\n12", 0},        // only blanks and tabs are skipped
      {__LINE__, "4294967295", 4294967295u},
      {__LINE__, "4294967296", 4294967295u},  // past 32 bits: all ones, never wrapped back into range
      {__LINE__, "4294967297", 4294967295u},
      {__LINE__, "42949672950", 4294967295u},  // the multiplication is what overflows
      {__LINE__, "99999999999999999999999", 4294967295u},
  };
  for (const Row &r : rows) EXPECT_EQ(ParseDecimal(r.text), r.value) << "line " << r.line;
  EXPECT_EQ(ParseDecimal(nullptr), 0u);
}

}  // namespace
