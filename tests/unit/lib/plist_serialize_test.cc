/*
 * Checks the text that the property-list writer makes from a tree, both against fixed strings and
 * by letting plistlib read it back. Trees come from the parser or are built node by node where no
 * document could give the shape, and Serialized turns the result into a std::string and frees the
 * buffer. Other tests cover the depth limit, the growth of the output buffer and failed
 * allocations. Node texts come from storage that the fixture resets between tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/tracked_memory.h"
#include "unit/lib/plist_test_support.h"

namespace {

using PlistSerialize = PlistMachine;

// The returned text is a tracked pool block owned by the caller, so it is copied and released
// here. A null result becomes "(null)", which no expected string equals, so a failure shows up as
// a plain mismatch.
std::string Serialized(const PlistNode *node) {
  CHAR8 *text = SerializePlist(node);
  if (!text) return "(null)";
  std::string out = text;
  FreeTrackedPool(text);
  return out;
}

// Turns bytes into digits that can stand inside a Python literal without escaping. The loop
// variable must be unsigned: as a signed char, 0xe9 would be negative and c >> 4 would not give
// the index 14.
std::string Hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The output need not repeat the input. Quotes and apostrophes come out plain while &, < and > are
// escaped, a date loses its content, and Base64 data is written as hexadecimal. An empty array or
// dict uses the short tag, but an empty string keeps both tags.
TEST_F(PlistSerialize, CompactText) {
  struct Case {
    const char *document;
    const char *text;
  } kCases[] = {
      {"<dict><key>a</key><string>x&lt;y</string></dict>", "<dict><key>a</key><string>x&lt;y</string></dict>"},
      {"<dict><key>a&amp;b</key><string>&quot;1&gt;0&apos;</string></dict>",
       "<dict><key>a&amp;b</key><string>\"1&gt;0'</string></dict>"},
      {"<dict><key>e</key><array/><key>f</key><dict/><key>s</key><string></string></dict>",
       "<dict><key>e</key><array/><key>f</key><dict/><key>s</key><string></string></dict>"},
      {"<dict><key>t</key><true/><key>f</key><false/><key>d</key><date>2020</date></dict>",
       "<dict><key>t</key><true/><key>f</key><false/><key>d</key><date/></dict>"},
      {"<dict><key>n</key><integer>-9223372036854775808</integer><key>p</key><integer>42</integer></dict>",
       "<dict><key>n</key><integer>-9223372036854775808</integer><key>p</key><integer>42</integer></dict>"},
      // A blank after every fourth byte but the last.
      {"<dict><key>d</key><data>AAECAwQFBgcI</data></dict>",
       "<dict><key>d</key><data format=\"hex\">00010203 04050607 08</data></dict>"},
      {"<dict><key>d</key><data>3q2+7w==</data><key>z</key><data></data></dict>",
       "<dict><key>d</key><data format=\"hex\">deadbeef</data><key>z</key><data format=\"hex\"></data></dict>"},
      {"<dict><key>lonely</key></dict>", "<dict><key>lonely</key></dict>"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.document);
    PlistNode *root = nullptr;
    ASSERT_EQ(Parse(c.document, &root), EFI_SUCCESS);
    EXPECT_EQ(Serialized(root), c.text);
    FreePlistNode(root);
  }
}

TEST_F(PlistSerialize, SiblingsAndKindsWithoutAName) {
  PlistNode *first = AllocatePlistNode(kPlistTrue);
  // 42 is no known kind and is written as unknown, whereas kPlistNone has a tag of its own.
  // Starting from the first node, the writer also covers its siblings, in order.
  first->Sibling = AllocatePlistNode(42);
  first->Sibling->Sibling = AllocatePlistNode(kPlistNone);
  EXPECT_EQ(Serialized(first), "<true/><unknown/><none/>");
  FreePlistNode(first);
  EXPECT_EQ(SerializePlist(nullptr), nullptr);
}

// What the writer produces reads back through plistlib as the value that plistlib first wrote. plistlib takes
// data as Base64, so the hexadecimal data is converted for it first.
TEST_F(PlistSerialize, PlistlibReadsBackWhatItWrote) {
  // A date cannot be added to these values, because the writer emits <date/> without the content
  // that plistlib would need to read it back.
  const char *kValues[] = {
      R"({"s": "x<y&z>w", "u": "\u00e9t\u00e9 \u2603", "e": "", "k<&>": "v"})",
      R"({"i": [0, 1, -1, 42, -7, 2**63 - 1, -2**63], "b": [True, False], "n": {}, "a": []})",
      R"({"d": b"\x00\x01\x02\x03", "odd": b"\xff" * 5, "none": b"", "big": bytes(range(256)) * 20})",
      R"({"Root Match": {"IOProviderClass": "IOMedia", "IOPropertyMatch": {"UUID": "A-B"}}, "l": [[[{"x": [1]}]]]})",
      R"({"many": list(range(3000))})",
  };
  for (const char *value : kValues) {
    SCOPED_TRACE(value);
    PlistlibDocument doc = PlistlibWrite(value);
    PlistNode *root = nullptr;
    ASSERT_EQ(Parse(doc.Xml, &root), EFI_SUCCESS);
    std::string text = Serialized(root);
    FreePlistNode(root);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // RunPython puts the canon function and the imports in front of this program. The expression
    // is pasted in again as want, so the comparison does not depend on the C++ tree. The pattern
    // allows blanks between hexadecimal groups, which bytes.fromhex skips. On a mismatch the
    // program prints both canonical texts, and they appear in the failure message.
    std::string verdict = RunPython(
        "out = bytes.fromhex('" + Hex(text) + "')\n"
        "out = re.sub(rb'<data format=\"hex\">([0-9a-f ]*)</data>',\n"
        "             lambda m: b'<data>' + base64.b64encode(bytes.fromhex(m.group(1).decode())) + b'</data>', out)\n"
        "got = plistlib.loads(b'<plist version=\"1.0\">' + out + b'</plist>')\n"
        "want = " + value + "\n"
        "print('same' if canon(got) == canon(want) else canon(got) + '\\n' + canon(want))\n");
    EXPECT_EQ(verdict, "same\n");
  }
}

TEST_F(PlistSerialize, ChainsDeeperThanSeventeenLevelsAreLeftOut) {
  // Each of the 25 arrays holds its own number followed by the next array, so the output shows at
  // which level the writer stopped.
  std::string document = "<dict><key>k</key>";
  for (int i = 0; i < 25; i++) document += "<array><integer>" + std::to_string(i) + "</integer>";
  for (int i = 0; i < 25; i++) document += "</array>";
  document += "</dict>";
  PlistNode *root = nullptr;
  ASSERT_EQ(Parse(document, &root), EFI_SUCCESS);
  // The root dict is level 1 and its key and value level 2: arrays fill levels 2 to 17, the last of them
  // written empty.
  std::string expected = "<dict><key>k</key>";
  // Array i sits at level i + 2 and its number one level below. Number 14 is at level 17 and still
  // written; number 15 would be at level 18, so array 15 gets an opening and a closing tag with
  // nothing between. It is not the short <array/>, since the node does have children.
  for (int i = 0; i < 16; i++) expected += "<array>" + (i < 15 ? "<integer>" + std::to_string(i) + "</integer>" : "");
  for (int i = 0; i < 16; i++) expected += "</array>";
  expected += "</dict>";
  EXPECT_EQ(Serialized(root), expected);
  FreePlistNode(root);

  // A chain of keys, each the value of the one before, stays within the same bound.
  PlistNode *top = AllocatePlistNode(kPlistKey);
  // One stored text serves all 100001 key nodes; the loop copies the pointer, not the characters.
  top->Text = InternPlistSymbol("k");
  PlistNode *n = top;
  for (int i = 0; i < 100000; i++) {
    n->Child = AllocatePlistNode(kPlistKey);
    n->Child->Text = top->Text;
    n = n->Child;
  }
  std::string keys = Serialized(top);
  // Each key written adds the same 12 characters, so the total size gives the number of keys that
  // were written.
  EXPECT_EQ(keys.size(), kPlistMaxDepth * std::string("<key>k</key>").size());
  FreePlistNode(top);
}

TEST_F(PlistSerialize, TextLongerThanOneStepGrowsTheBufferAndFailureGivesNull) {
  // The escaped character comes after the long run, so it is written once the buffer has already
  // grown.
  std::string document = "<dict><key>long</key><string>" + std::string(10000, 'q') + "&amp;</string></dict>";
  PlistNode *root = nullptr;
  ASSERT_EQ(Parse(document, &root), EFI_SUCCESS);
  EXPECT_EQ(Serialized(root), "<dict><key>long</key><string>" + std::string(10000, 'q') + "&amp;</string></dict>");

  const UINTN pools = Counts().Pools;
  // The first round fails the initial buffer and the second its growth, where the text already
  // written must be released as well. The tree has to survive the first failure, because the
  // second round writes it again.
  for (uint32_t nth = 1; nth <= 2; nth++) {
    simfw::FailAllocatePool(nth);
    EXPECT_EQ(SerializePlist(root), nullptr);
    EXPECT_EQ(Counts().Pools, pools);
  }
  simfw::FailAllocatePool(0, 0);
  FreePlistNode(root);
}

}  // namespace
