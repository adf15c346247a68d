/*
 * Runs lookups on property list trees, some parsed from text and some linked by hand. The elements
 * of a dict or array hang from its Child and are chained through Sibling, while a key carries its
 * value as its own Child. Lookups answer null or 0 for a missing name, a wrong kind or a null
 * node, so they can be nested without checks. Each test frees its tree, and two of them then read
 * the symbol and free-node counts to see what came back.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/tracked_memory.h"
#include "unit/lib/plist_test_support.h"

namespace {

using PlistLookup = PlistMachine;

// Holds a repeated name, values of several kinds, an escaped character, a mixed array and an empty
// one, so one document serves several tests.
constexpr const char *kConfig =
    "<dict>"
    "<key>Kernel Flags</key><string>-v debug=0x100</string>"
    "<key>slide</key><integer>3</integer>"
    "<key>Kernel Flags</key><string>second</string>"
    "<key>Root Match</key><dict><key>IOProviderClass</key><string>Media&amp;</string></dict>"
    "<key>SupportedBoardIds</key><array><string>Board-1</string><integer>7</integer><string>Board-2</string></array>"
    "<key>Empty</key><array/>"
    "</dict>";

TEST_F(PlistLookup, ValuesOfTheWrongKindCountAsAbsent) {
  PlistNode *root = nullptr;
  ASSERT_EQ(Parse(kConfig, &root), EFI_SUCCESS);

  // The first key of a name wins.
  EXPECT_STREQ(PlistDictGetString(root, "Kernel Flags"), "-v debug=0x100");
  EXPECT_EQ(PlistDictGetString(root, "slide"), nullptr);
  EXPECT_EQ(PlistDictGetOfKind(root, "slide", kPlistInteger)->Integer, 3);
  EXPECT_EQ(PlistDictGetOfKind(root, "slide", kPlistString), nullptr);
  EXPECT_EQ(PlistDictGet(root, "kernel flags"), nullptr) << "names are compared exactly";
  EXPECT_EQ(PlistDictGet(root, "Missing"), nullptr);
  EXPECT_EQ(PlistDictGet(root, nullptr), nullptr);
  EXPECT_EQ(PlistDictGet(nullptr, "slide"), nullptr);

  PlistNode *boards = PlistDictGet(root, "SupportedBoardIds");
  ASSERT_EQ(PlistArrayCount(boards), 3u);
  // The index counts elements of every kind: the integer at 1 puts "Board-2" at 2.
  EXPECT_STREQ(PlistArrayGet(boards, 2)->Text, "Board-2");
  EXPECT_EQ(PlistArrayGet(boards, 1)->Kind, kPlistInteger);
  EXPECT_EQ(PlistArrayGet(boards, 3), nullptr);
  EXPECT_EQ(PlistArrayCount(PlistDictGet(root, "Empty")), 0u);
  EXPECT_EQ(PlistArrayGet(PlistDictGet(root, "Empty"), 0), nullptr);

  // Lookups on a node of another kind answer nothing instead of failing.
  EXPECT_EQ(PlistArrayCount(root), 0u);
  EXPECT_EQ(PlistArrayGet(root, 0), nullptr);
  EXPECT_EQ(PlistArrayCount(nullptr), 0u);
  EXPECT_EQ(PlistDictGet(boards, "Board-1"), nullptr);
  EXPECT_EQ(PlistDictGet(PlistDictGet(root, "Kernel Flags"), "x"), nullptr);
  FreePlistNode(root);
}

// The stray string has the same text as the key and comes first, so a lookup that compared text
// without checking the kind would stop at the wrong node.
TEST_F(PlistLookup, ElementsOfADictThatAreNoKeysArePassedOver) {
  PlistNode *dict = AllocatePlistNode(kPlistDict);
  PlistNode *stray = AllocatePlistNode(kPlistString);
  stray->Text = InternPlistSymbol("name");
  PlistNode *key = AllocatePlistNode(kPlistKey);
  key->Text = InternPlistSymbol("name");
  key->Child = AllocatePlistNode(kPlistTrue);
  dict->Child = stray;
  stray->Sibling = key;
  EXPECT_EQ(PlistDictGet(dict, "name"), key->Child);
  FreePlistNode(dict);
}

TEST_F(PlistLookup, SerializedValueOfAKeyLeavesItsSiblingsOut) {
  PlistNode *root = nullptr;
  ASSERT_EQ(Parse(kConfig, &root), EFI_SUCCESS);
  CHAR8 *match = PlistDictGetSerialized(root, "Root Match");
  ASSERT_NE(match, nullptr);
  // The ampersand comes out escaped again, and neither the key itself nor the entries after it are
  // included.
  EXPECT_STREQ(match, "<dict><key>IOProviderClass</key><string>Media&amp;</string></dict>");
  // The caller owns the returned text and frees it apart from the tree.
  FreeTrackedPool(match);
  EXPECT_EQ(PlistDictGetSerialized(root, "Missing"), nullptr);
  FreePlistNode(root);
}

// Texts are interned: they outlive the document, a string's text lives as long as some string holds it, and
// a key's text stays.
TEST_F(PlistLookup, InternedTextsAreCountedByTheirStrings) {
  std::string text = "<dict><key>k</key><array><string>shared</string><string>shared</string></array>"
                     "<key>other</key><string>k</string></dict>";
  PlistNode *root = nullptr;
  ASSERT_EQ(Parse(text, &root), EFI_SUCCESS);
  PlistNode *array = PlistDictGet(root, "k");
  // Compares pointers, not contents: equal texts share one copy.
  EXPECT_EQ(PlistArrayGet(array, 0)->Text, PlistArrayGet(array, 1)->Text);
  EXPECT_EQ(PlistSymbolReferences("shared"), 2u);
  EXPECT_EQ(PlistSymbolReferences("k"), 2u) << "one key and one string";

  PlistNode *first = array->Child;
  // Takes the first string out by hand. The array must point past it and its Sibling must be
  // cleared before the free, so that the second string is no longer linked to it.
  array->Child = first->Sibling;
  first->Sibling = nullptr;
  FreePlistNode(first);
  EXPECT_EQ(PlistSymbolReferences("shared"), 1u);
  EXPECT_STREQ(PlistArrayGet(array, 0)->Text, "shared");

  FreePlistNode(root);
  EXPECT_EQ(PlistSymbolReferences("shared"), 0u);
  // "k" had two references; the string gave its one back and the key's remains.
  EXPECT_EQ(PlistSymbolReferences("k"), 1u);
  EXPECT_EQ(PlistSymbolReferences("other"), 1u);
  // The free count equals one full block, so all nodes of the document are back.
  EXPECT_EQ(PlistFreeNodeCount(), kPlistNodesPerBlock);
}

TEST_F(PlistLookup, DeepTreesAreFreedWholeWithoutExhaustingTheStack) {
  constexpr int kLevels = 500000;
  PlistNode *top = AllocatePlistNode(kPlistArray);
  PlistNode *n = top;
  // Every level gets a deeper container and a sibling next to it, so freeing has to follow both
  // links. One recursive call per level would need 500000 stack frames.
  for (int i = 1; i < kLevels; i++) {
    n->Child = AllocatePlistNode(i % 2 ? kPlistDict : kPlistArray);
    n->Child->Sibling = AllocatePlistNode(kPlistTrue);
    n = n->Child;
  }
  const UINTN free_before = PlistFreeNodeCount();
  FreePlistNode(top);
  // The top is one node and each of the other 499999 levels adds two, which makes 999999.
  EXPECT_EQ(PlistFreeNodeCount(), free_before + 2 * kLevels - 1);
}

}  // namespace
