/*
 * Exercises the three text converters used with property lists: the Base64 decoder, the in-place
 * replacement of XML references and the reader of UUID text. Tables pin down how each treats odd
 * input, and the decoder is also compared with OpenSSL's encoder on larger data. Decoded bytes
 * arrive in a tracked pool block that the caller frees, so the decoder test can end by checking
 * that none is left.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "lib/plist_base64.h"
#include "lib/tracked_memory.h"
#include "unit/lib/plist_test_support.h"

namespace {

using PlistText = PlistMachine;

// The string is built with the reported length because decoded data may contain NUL bytes.
// "(failed)" keeps a refusal apart from a successful decode of nothing, which gives an empty
// string.
std::string Decode(const std::string &text) {
  UINT8 *data = nullptr;
  UINT64 length = 0;
  if (!DecodePlistBase64(text.data(), text.size(), &data, &length)) return "(failed)";
  std::string out(reinterpret_cast<char *>(data), length);
  FreeTrackedPool(data);
  return out;
}

// Characters outside the alphabet are skipped, and four that count make a group of three bytes.
// Each "=" at the end of a group counts as zero and removes one byte. In "3q2+7w/=" the second
// group has the values 59, 48, 63 and 0, which make ef 0f c0; the single "=" drops c0.
TEST_F(PlistText, Base64) {
  struct Case {
    std::string text;
    std::string bytes;
  } kCases[] = {
      {"AAEC", std::string("\x00\x01\x02", 3)},
      {"AAE=", std::string("\x00\x01", 2)},
      {"AA==", std::string("\x00", 1)},
      {"\n\tAA\r\n E C\t", std::string("\x00\x01\x02", 3)},
      {"!*AAEC#-", std::string("\x00\x01\x02", 3)},
      {"3q2+7w/=", "\xde\xad\xbe\xef\x0f"},
      {"AAE=AAEC", std::string("\x00\x01\x00\x01\x02", 5)},
      {"AAECAA", std::string("\x00\x01\x02", 3)},  // the partial group is dropped
      {"", ""},
      {"A", ""},
      {"====", ""},
      {"A===", ""},
      {"A=AA", std::string("\x00\x00\x00", 3)},  // "=" inside a group is a zero value
      {std::string("AA\0EC", 5), ""},             // the text ends at a NUL
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Decode(c.text), c.bytes);
  }
}

// Against OpenSSL's encoder, over sizes around the buffer's 4096-byte steps.
TEST_F(PlistText, Base64MatchesAnIndependentEncoderAcrossBufferSteps) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  // The sizes also cover each kind of padding: 4095 is a multiple of 3 and has none, 4096 leaves
  // one byte over and ends in "==", and 4097 leaves two and ends in "=".
  for (size_t size : {4095u, 4096u, 4097u, 8192u, 12289u}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (char &c : bytes) c = static_cast<char>(random());
    // Four characters for each group of three bytes, rounded up, plus the NUL that EVP_EncodeBlock
    // appends but does not count in its result. For 4096 bytes this is 4 * 1366 + 1 = 5465.
    std::vector<unsigned char> encoded(4 * ((size + 2) / 3) + 1);
    int n = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(size));
    std::string text;
    for (int i = 0; i < n; i++) {  // line breaks as property-list writers put them
      if (i % 68 == 0) text += "\n\t";
      text += static_cast<char>(encoded[i]);
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of binary bytes.
    EXPECT_TRUE(Decode(text) == bytes);
  }
  UINT8 *data;
  UINT64 length;
  EXPECT_FALSE(DecodePlistBase64(nullptr, 0, &data, &length));
  simfw::FailAllocatePool(1);
  EXPECT_FALSE(DecodePlistBase64("AAEC", 4, &data, &length));
  simfw::FailAllocatePool(2);  // the growth
  // 6000 characters decode to 4500 bytes, past the first 4096, so a second allocation is needed
  // and fails.
  EXPECT_FALSE(DecodePlistBase64(std::string(6000, 'A').c_str(), 6000, &data, &length));
  simfw::FailAllocatePool(0, 0);
  EXPECT_EQ(Counts().Pools, 0u);
}

// Only decimal numbers and the five lowercase names are replaced; anything else stays as written,
// including its "&". Numbers keep their low eight bits: 321 - 256 = 65 is "A".
TEST_F(PlistText, References) {
  struct Case {
    const char *text;
    const char *result;
  } kCases[] = {
      {"a&amp;b&#65;", "a&bA"},
      {"&lt;&gt;&apos;&quot;", "<>'\""},
      {"&#321;", "A"},                           // modulo 256
      {"&#99999999999999999999999;", "\xff"},  // still modulo 256, without overflow
      {"&amp;amp;", "&amp;"},                  // one pass
      {"&&amp;", "&&"},
      {"&unknown; &AMP; &#x41; &#; &#6x; &;", "&unknown; &AMP; &#x41; &#; &#6x; &;"},
      {"no semicolon &amp", "no semicolon &amp"},
      {"x;&lt;;", "x;<;"},
      {"", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    // The replacement works in place, so it needs a writable copy of the literal.
    std::string buffer = c.text;
    UnescapeXmlText(buffer.data());
    EXPECT_STREQ(buffer.c_str(), c.result);
  }
  UnescapeXmlText(nullptr);
}

// The text must have exactly 36 characters with dashes at offsets 8, 13, 18 and 23. Other
// positions are not checked for being digits: a character that is no hexadecimal digit counts as
// zero, so "zz" gives 00 and "-F" gives 0f.
TEST_F(PlistText, UuidText) {
  struct Case {
    const char *text;
    bool valid;
    const char *bytes;  // 32 hexadecimal digits when valid
  } kCases[] = {
      {"00112233-4455-6677-8899-AABBCCDDEEFF", true, "00112233445566778899aabbccddeeff"},
      {"f1e0b2a4-0c3d-4e5f-8a9b-1c2d3e4f5a6b", true, "f1e0b2a40c3d4e5f8a9b1c2d3e4f5a6b"},
      {"zz112233-4455-6677-8899-AABBCCDDEE-F", true, "00112233445566778899aabbccddee0f"},
      {"------------------------------------", true, "00000000000000000000000000000000"},
      {"00112233-4455-6677-8899-AABBCCDDEEF", false, nullptr},
      {"00112233-4455-6677-8899-AABBCCDDEEFF0", false, nullptr},
      {"001122334-455-6677-8899-AABBCCDDEEFF", false, nullptr},
      {"00112233-4455-6677-8899_AABBCCDDEEFF", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    UINT8 out[16];
    // The pattern shows whether a refused text wrote to the output: all 16 bytes must still be 5a
    // afterwards.
    __builtin_memset(out, 0x5A, sizeof(out));
    EXPECT_EQ(ParseUuidText(c.text, out), c.valid);
    std::string hex;
    for (UINT8 b : out) {
      char pair[3];
      snprintf(pair, sizeof(pair), "%02x", b);
      hex += pair;
    }
    std::string untouched;
    for (int i = 0; i < 16; i++) untouched += "5a";
    EXPECT_EQ(hex, c.valid ? std::string(c.bytes) : untouched);
  }
}

}  // namespace
