/*
 * Feeds the property-list parser documents written by plistlib, hand-written ones, cut-off ones
 * and very deep or large ones, and checks the status, the tree and what stays allocated. The usual
 * path is Parse from the fixture, CanonicalText to turn the tree into one comparable string, then
 * FreePlistNode. Nodes and texts live in storage that lasts for a whole test and is emptied by the
 * fixture around it. The checks on free nodes and tracked pools therefore need each earlier tree
 * to be given back first, unless it is held on purpose.
 */
#include <gtest/gtest.h>

#include <string>

#include "unit/lib/plist_test_support.h"

namespace {

using PlistParse = PlistMachine;

// Documents written by plistlib read back as the same tree, kind by kind and nested.
TEST_F(PlistParse, PlistlibDocumentsGiveTheSameTree) {
  const char *kValues[] = {
      R"({"s": "plain", "e": "a&b<c>d'e\"f", "u": "gr\u00fc\u00dfe \u2603", "empty": "", "k&<>": 1})",
      R"({"i": [0, 42, -7, 2**31, -2**31 - 1, 2**63 - 1, -2**63, 2**64 - 1]})",
      R"({"t": True, "f": False, "d": b"\x00\x01\x02", "nodata": b"", "when": datetime.datetime(2024, 5, 6, 7, 8, 9)})",
      R"({"big": bytes(range(256)) * 20})",
      R"({"a": [[], {}, [[1], [2, [3]]], {"x": {"y": {"z": []}}}], "after": "still read"})",
      R"({"deep": [[[[[[[[[[[[[[[[[[[["bottom"]]]]]]]]]]]]]]]]]]]], "next": 1})",
      R"({"CryptoUsers": [{"UserType": 0x10060002, "UserIdent": "F1E0B2A4-0C3D-4E5F-8A9B-1C2D3E4F5A6B",
                          "UserNamesData": [b"Ann", b"ann"]}],
          "WrappedVolumeKeys": [{"KEKWrappedVolumeKeyStruct": b"\x11" * 252}]})",
  };
  for (const char *value : kValues) {
    SCOPED_TRACE(value);
    PlistlibDocument doc = PlistlibWrite(value);
    // Canonical is empty when the Python output had no NUL between the XML and the canonical text,
    // as after a failed run. Stopping here keeps that from showing up as a parser error.
    ASSERT_FALSE(doc.Canonical.empty());
    PlistNode *root = nullptr;
    ASSERT_EQ(Parse(doc.Xml, &root), EFI_SUCCESS);
    EXPECT_EQ(CanonicalText(root), doc.Canonical);
    FreePlistNode(root);
  }
}

// Hand-written documents for the reader's forgiving rules.
TEST_F(PlistParse, UnknownTagsEndTheirContainer) {
  // The expected tree is in the notation of CanonicalText, where "-" stands for a key without a
  // value. A comment, a real number or a data tag with an attribute ends the dict at that point,
  // so the later key b is missing from those results, yet the parse still succeeds. A closing tag
  // of the wrong kind, as in the </array> case, ends the dict too.
  struct Case {
    const char *text;
    const char *tree;
  } kCases[] = {
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE plist SYSTEM \"plist.dtd\">\n<plist version=\"1.0\"><dict>"
       "<key>a</key><integer>1</integer></dict></plist>",
       R"({"a":1})"},
      {"<string>first</string><array><true/></array><dict><key>a</key><false/></dict>", R"({"a":false})"},
      // The closing tag taken as the key's value also ends the dict around it.
      {"<dict><key>o</key><dict><key>lonely</key></dict><key>b</key><string>x</string></dict>",
       R"({"o":{"lonely":-},"b":"x"})"},
      {"<dict><key>a</key><true/><!-- note --><key>b</key><true/></dict>", R"({"a":true})"},
      {"<dict><key>r</key><real>1.5</real><key>b</key><true/></dict>", R"({"r":-})"},
      {"<dict><key>d</key><data format=\"hex\">0001</data></dict>", R"({"d":-})"},
      {"<dict><key>a</key><true/></array><key>b</key><true/></dict>", R"({"a":true})"},
      {"<dict><key>a</key><dict/><key>b</key><array/></dict>", R"({"a":{},"b":[]})"},
      // A key straight after a key takes it as its value.
      {"<dict><key>a</key><key>b</key><string>x</string></dict>", R"({"a":"b":"x"})"},
      {"<dict><key>t</key><string>a<b>c</string></dict>", R"({"t":"a<b"})"},
      {"<dict><key>when</key><date>not checked</date></dict>", R"({"when":date})"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    PlistNode *root = nullptr;
    ASSERT_EQ(Parse(c.text, &root), EFI_SUCCESS);
    EXPECT_EQ(CanonicalText(root), c.tree);
    FreePlistNode(root);
  }
}

// Blanks and tabs may come before the number and a blank may end it, but a newline in front, a
// plus sign or a letter right after the digits makes the whole value 0 rather than an error. "12a"
// thus gives 0, not 12, while "5 trailing" gives 5.
TEST_F(PlistParse, IntegerText) {
  struct Case {
    const char *content;
    INT64 value;
  } kCases[] = {
      {" 42", 42},
      {"-7", -7},
      {"\t 5 trailing", 5},
      {"0x10", 0},
      {"+5", 0},
      {"12a", 0},
      {"", 0},
      {"-", 0},
      {"\n5", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"18446744073709551615", -1},
      // Past 64 bits the value is all ones, whatever the sign.
      {"18446744073709551616", -1},
      {"-99999999999999999999999", -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.content);
    PlistNode *root = nullptr;
    // The integer is wrapped in a dict because ParsePlist yields a dict as its root; an array
    // alone is refused, as the malformed cases show.
    ASSERT_EQ(Parse(std::string("<dict><key>n</key><integer>") + c.content + "</integer></dict>", &root),
              EFI_SUCCESS);
    // Asking for the kind as well as the name keeps a node of another kind from passing, which
    // matters for the many cases whose expected value is 0.
    PlistNode *n = PlistDictGetOfKind(root, "n", kPlistInteger);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Integer, c.value);
    FreePlistNode(root);
  }
}

TEST_F(PlistParse, MalformedDocumentsAreRefused) {
  // These are std::string and not char pointers because the last two hold a NUL, which would cut a
  // C string short. Their explicit lengths count it: 6 for <dict>, 1 for the NUL and 7 for </dict>
  // make 14.
  const std::string kCases[] = {
      "",
      "no tags at all",
      "<array><string>no dict</string></array>",
      "<dict",
      "<dict>",
      "<dict><key>a</key><string>x",
      "<dict><key>a</key><string>x</dict>",
      "<dict><key>unclosed",
      "<dict><array></dict>",
      "<dict><key>a</key><data>AAEC</dict>",
      "<dict><key>a</key><integer>1</dict>",
      "<dict><key>a</key><date>x</dict>",
      std::string("<dict>\0</dict>", 14),
      std::string("<dict><key>a\0</key></dict>", 26),
  };
  for (const std::string &text : kCases) {
    SCOPED_TRACE(text);
    // A pointer that is not null goes in, so the null check below proves that a refused parse
    // clears the result itself. It must not be dereferenced or freed.
    PlistNode *root = reinterpret_cast<PlistNode *>(1);
    EXPECT_EQ(Parse(text, &root), EFI_NOT_FOUND);
    EXPECT_EQ(root, nullptr);
  }
  PlistNode *root;
  CHAR8 text[] = "<dict/>";
  // Null arguments have their own status, distinct from the EFI_NOT_FOUND of a malformed document.
  // ParsePlistElement has no status to return and reports the same mistake as -1.
  EXPECT_EQ(ParsePlist(nullptr, 0, &root), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParsePlist(text, sizeof(text) - 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParsePlistElement(text, sizeof(text) - 1, nullptr), -1);
}

// Every prefix of a document that has every kind: refused until the closing tag of the dict is complete, and
// whatever a refused parse took is given back.
TEST_F(PlistParse, EveryTruncationIsRefusedAndLeavesNothingHeld) {
  PlistlibDocument doc = PlistlibWrite(
      R"({"s": "x&amp;", "i": -3, "d": b"\x01\x02\x03\x04\x05", "t": True, "f": False, "a": [1, {"n": "m"}],
          "w": datetime.datetime(2020, 1, 1), "e": {}})");
  // Looking for </dict> together with </plist> finds the end of the outermost dict, not that of
  // the one inside the array.
  size_t complete = doc.Xml.find("</dict>\n</plist>");
  ASSERT_NE(complete, std::string::npos);
  // Moves from the start of </dict> to just past its seven characters, so complete is the shortest
  // length that must parse.
  complete += 7;

  // One whole parse first, so that the node block and the keys' texts exist before counting.
  PlistNode *root = nullptr;
  ASSERT_EQ(Parse(doc.Xml, &root), EFI_SUCCESS);
  FreePlistNode(root);
  // Texts stay allocated after their tree is freed, so the baseline is taken after a full parse
  // and not at zero. Taken earlier, the first parse that stores a key would look like a leak.
  const UINTN pools = Counts().Pools;

  // The end is inclusive, so the last round parses the whole document and the first one an empty
  // text.
  for (size_t length = 0; length <= doc.Xml.size(); length++) {
    SCOPED_TRACE(length);
    EFI_STATUS status = Parse(doc.Xml.substr(0, length), &root);
    if (length < complete) {
      ASSERT_EQ(status, EFI_NOT_FOUND);
    } else {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(CanonicalText(root), doc.Canonical);
      FreePlistNode(root);
    }
    // A full block of free nodes means that no node is still in use and that no second block was
    // needed. It holds on both branches, since the successful one has freed its tree by now.
    ASSERT_EQ(PlistFreeNodeCount(), kPlistNodesPerBlock);
    ASSERT_EQ(Counts().Pools, pools);
  }
}

TEST_F(PlistParse, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Enough levels that a reader recursing once per level without a limit would run out of stack.
  // The test fixes only that the limit lies between this and the 40 arrays parsed below, not its
  // exact value.
  constexpr int kLevels = 200000;
  std::string text = "<dict><key>k</key>";
  for (int i = 0; i < kLevels; i++) text += "<array>";
  for (int i = 0; i < kLevels; i++) text += "</array>";
  text += "</dict>";
  PlistNode *root = nullptr;
  EXPECT_EQ(Parse(text, &root), EFI_NOT_FOUND);
  EXPECT_EQ(PlistFreeNodeCount(), kPlistNodesPerBlock);

  // The same within the bound parses.
  text = "<dict><key>k</key>";
  for (int i = 0; i < 40; i++) text += "<array>";
  for (int i = 0; i < 40; i++) text += "</array>";
  text += "</dict>";
  ASSERT_EQ(Parse(text, &root), EFI_SUCCESS);
  const PlistNode *n = PlistDictGet(root, "k");
  // The arrays have no siblings, so following Child from the outermost one visits each level once
  // and ends at the empty innermost array.
  int levels = 0;
  for (; n; n = n->Child) levels++;
  EXPECT_EQ(levels, 40);
  FreePlistNode(root);
}

TEST_F(PlistParse, MoreNodesThanOneBlockTakeASecondBlock) {
  std::string text = "<dict><key>many</key><array>";
  // With the dict, the key and the array, the document needs 103 nodes more than one block holds.
  for (UINTN i = 0; i < kPlistNodesPerBlock + 100; i++) text += "<integer>" + std::to_string(i) + "</integer>";
  text += "</array></dict>";
  PlistNode *root = nullptr;
  ASSERT_EQ(Parse(text, &root), EFI_SUCCESS);
  PlistNode *many = PlistDictGet(root, "many");
  ASSERT_EQ(PlistArrayCount(many), kPlistNodesPerBlock + 100);
  EXPECT_EQ(PlistArrayGet(many, kPlistNodesPerBlock + 99)->Integer, static_cast<INT64>(kPlistNodesPerBlock + 99));
  FreePlistNode(root);
  // After the free, the nodes of both blocks are on the free list; the second block is kept, not
  // returned to the pool.
  EXPECT_EQ(PlistFreeNodeCount(), 2 * kPlistNodesPerBlock);
}

// An allocation that fails (node block, data buffer, its growth) refuses the document and gives back
// everything taken before it.
TEST_F(PlistParse, AllocationFailuresRefuseTheDocument) {
  PlistNode *root = nullptr;
  simfw::FailAllocatePool(1);  // the first node block
  EXPECT_EQ(Parse("<dict><key>a</key><true/></dict>", &root), EFI_NOT_FOUND);
  EXPECT_EQ(Counts().Pools, 0u);

  // The 8000 characters decode to 8000 / 4 * 3 = 6000 bytes, more than the 4096-byte step of the
  // data buffer, so the first data element needs one growth. The second, three bytes long, needs
  // only its initial buffer.
  const std::string text = "<dict><key>a</key><string>s</string><key>d</key><data>" + std::string(8000, 'A') +
                           "</data><key>e</key><data>AAEC</data></dict>";
  PlistNode *keep = nullptr;
  ASSERT_EQ(Parse(text, &keep), EFI_SUCCESS);  // holds the block and every text, so only data buffers remain
  const UINTN pools = Counts().Pools;
  bool succeeded = false;
  // Fails the first allocation of a parse, then the second and so on, until the chosen number lies
  // beyond what the parse asks for and it succeeds. Three allocations are expected, so success
  // should come at nth = 4. The limit of 10 stops the loop if the parse never succeeds.
  for (uint32_t nth = 1; !succeeded; nth++) {
    SCOPED_TRACE(nth);
    ASSERT_LT(nth, 10u);
    simfw::FailAllocatePool(nth);
    EFI_STATUS status = Parse(text, &root);
    succeeded = status == EFI_SUCCESS;
    if (succeeded) {
      EXPECT_GE(nth, 4u) << "two data buffers and one growth come first";
      EXPECT_EQ(CanonicalText(root), CanonicalText(keep));
      FreePlistNode(root);
    } else {
      EXPECT_EQ(status, EFI_NOT_FOUND);
    }
    // Holds after a refused parse and after a freed one alike, so a data buffer finished before
    // the failing one must have been released too.
    EXPECT_EQ(Counts().Pools, pools);
  }
  // The last round succeeded without reaching its armed failure, so it is reset here.
  simfw::FailAllocatePool(0, 0);
  FreePlistNode(keep);
}

TEST_F(PlistParse, ElementsReportWhatTheyConsumed) {
  // The length passed on leaves out the final NUL. The expected counts include leading blanks: two
  // blanks and <true/> make 9, and two blanks, <integer>, the digit and </integer> make 2 + 9 + 1
  // + 10 = 22.
  CHAR8 text[] = "  <true/>  <integer>5</integer><plist version=\"1.0\">";
  UINTN length = sizeof(text) - 1;
  PlistNode *node = nullptr;
  INTN used = ParsePlistElement(text, length, &node);
  ASSERT_EQ(used, 9);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Kind, kPlistTrue);
  FreePlistNode(node);
  INTN more = ParsePlistElement(text + used, length - used, &node);
  ASSERT_EQ(more, 22);
  EXPECT_EQ(node->Integer, 5);
  FreePlistNode(node);
  used += more;
  // An opening plist tag is consumed in full but yields no node, so a caller must take a null node
  // with a positive count as progress, not as failure.
  EXPECT_EQ(ParsePlistElement(text + used, length - used, &node), static_cast<INTN>(length - used));
  EXPECT_EQ(node, nullptr);
}

}  // namespace
