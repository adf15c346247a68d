// The in-memory device tree: nodes, properties, path lookup and the pools they come from.
#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "handoff/device_tree.h"
#include "unit/lib/lib_machine.h"

namespace {

class DeviceTree : public LibMachine {
 protected:
  void SetUp() override {
    LibMachine::SetUp();
    DTForgetStorage();  // a tree an earlier test left behind belongs to an earlier machine
  }
  void TearDown() override {
    DTFree();
    LibMachine::TearDown();
  }

  // Serves as a cheap check that nothing was added: a new property costs at least 36 bytes and a
  // new node more. It does not notice a value replaced by another of the same padded size.
  static UINT32 FlatSize() {
    UINT32 length = 0;
    EXPECT_EQ(DTFlatten(nullptr, &length), EFI_SUCCESS);
    return length;
  }
  // Follows the sibling links as stored, so the result shows the tree's real order and not a
  // sorted one.
  static std::vector<std::string> ChildNames(const DTNode *node) {
    std::vector<std::string> names;
    for (const DTNode *c = node->FirstChild; c; c = c->NextSibling) names.push_back(DTNodeName(c));
    return names;
  }
  static std::vector<std::string> PropertyNames(const DTNode *node) {
    std::vector<std::string> names;
    for (const DTProperty *p = node->FirstProperty; p; p = p->Next) names.push_back(p->Name);
    return names;
  }
  // 4096-byte pool blocks held now that are not the tracker's own tag blocks.
  static size_t PoolBlocksOutstanding() {
    // Blocks are recognised by size alone. The tracker's tag blocks have that size too, so they
    // are counted here and subtracted at the end.
    size_t blocks = 0;
    for (const simfw::PoolBlock &b : simfw::OutstandingPool())
      if (b.size == kDTPoolBlockSize) blocks++;
    TrackedMemoryCounts c;
    GetTrackedMemoryCounts(&c);
    return blocks - c.TagBlocks;
  }
};

// The failure exit gives every tracked block back, the tree's pools among them: the tree forgets them, so a
// later tree takes new blocks instead of the freed ones.
TEST_F(DeviceTree, GivingBackAllTrackedMemoryForgetsTheTree) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  ASSERT_NE(DTLookup("/chosen/memory-map", true), nullptr);
  FreeAllTracked();
  EXPECT_EQ(DTLookup("", false), nullptr);
  EXPECT_EQ(FlatSize(), 0u);
  EXPECT_EQ(PoolBlocksOutstanding(), 0u);

  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  DTNode *chosen = DTLookup("/chosen", true);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->FirstChild, nullptr);
  EXPECT_THAT(ChildNames(DTLookup("", false)), testing::ElementsAre("chosen"));
}

TEST_F(DeviceTree, NothingIsFoundBeforeInitAndAFreshTreeIsTheNamedRoot) {
  EXPECT_EQ(DTLookup("", false), nullptr);
  // Asking for creation does not start a tree: before DTInit there is no root to attach the new
  // nodes to.
  EXPECT_EQ(DTLookup("/chosen", true), nullptr);
  EXPECT_EQ(FlatSize(), 0u);

  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  DTNode *root = DTLookup("", false);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(DTNodeName(root), "/");
  ASSERT_NE(root->FirstProperty, nullptr);
  EXPECT_STREQ(root->FirstProperty->Name, "name");
  // The length includes the NUL, so "/" is 2 bytes.
  EXPECT_EQ(root->FirstProperty->Length, 2u);
  EXPECT_TRUE(root->FirstProperty->Owned);
  EXPECT_EQ(root->FirstChild, nullptr);
  // Slashes only separate components, so a path without any component names the root. A null path
  // is different and finds nothing.
  for (const char *path : {"/", "///", ""}) EXPECT_EQ(DTLookup(path, false), root) << path;
  EXPECT_EQ(DTLookup(nullptr, false), nullptr);
  EXPECT_STREQ(DTNodeName(nullptr), "(null)");
  // Only one root: a parentless node while it exists is refused.
  EXPECT_EQ(DTCreateNode(nullptr, "other"), nullptr);
}

TEST_F(DeviceTree, LookupSkipsLeadingAndRepeatedSlashesAndCreatesOnlyWhenAsked) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  // Creates "chosen" on the way, which the lookup without create then finds.
  DTNode *map = DTLookup("/chosen/memory-map", true);
  ASSERT_NE(map, nullptr);
  EXPECT_STREQ(DTNodeName(map), "memory-map");
  DTNode *chosen = DTLookup("/chosen", false);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->FirstChild, map);

  // The rows show that a missing leading slash, doubled slashes and a trailing slash make no
  // difference, that case does, and that a name is looked for only at its own level: "memory-map"
  // is not found directly under the root.
  struct Row {
    const char *path;
    DTNode *expected;
  } rows[] = {
      {"/chosen/memory-map", map}, {"//chosen//memory-map", map}, {"chosen/memory-map", map},
      {"/chosen/memory-map/", map}, {"///chosen", chosen},       {"/chosen/Memory-Map", nullptr},
      {"/memory-map", nullptr},     {"/chosen/memory-map/x", nullptr},
  };
  UINT32 size = FlatSize();
  for (const Row &r : rows) EXPECT_EQ(DTLookup(r.path, false), r.expected) << r.path;
  EXPECT_EQ(FlatSize(), size) << "a lookup without create added something";

  // Nested creation makes every missing level, once.
  DTNode *c = DTLookup("/a/b/c", true);
  ASSERT_NE(c, nullptr);
  // Each of the three new nodes costs 8 for its header, 36 for its name property and 4 for a
  // one-letter name with NUL and padding, 144 bytes together.
  EXPECT_EQ(FlatSize(), size + 3 * (8 + 36 + 4));
  // Create is set again, but all three levels exist, so the same node comes back and the size does
  // not grow.
  EXPECT_EQ(DTLookup("a//b/c", true), c);
  EXPECT_EQ(FlatSize(), size + 3 * (8 + 36 + 4));
  EXPECT_THAT(ChildNames(DTLookup("", false)), ::testing::ElementsAre("a", "chosen"));
}

TEST_F(DeviceTree, LongPathComponentsAreCutAt62Characters) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  std::string first62(62, 'k');
  DTNode *node = DTLookup(("/" + first62 + "TAIL-ONE").c_str(), true);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(std::string(DTNodeName(node)), first62);
  // Names that agree in their first 62 characters reach the same node, whatever follows.
  EXPECT_EQ(DTLookup(("/" + first62 + "another-tail").c_str(), false), node);
  EXPECT_EQ(DTLookup(("/" + first62).c_str(), false), node);
  // The cut tail is skipped, not taken as the next component.
  DTNode *child = DTLookup(("/" + first62 + "xyz/leaf").c_str(), true);
  ASSERT_NE(child, nullptr);
  // If the cut "xyz" had been taken as a component, the first child would be a node of that name
  // with "leaf" below it.
  EXPECT_EQ(node->FirstChild, child);
  EXPECT_EQ(DTLookup("/xyz", false), nullptr);
}

TEST_F(DeviceTree, ChildrenComeNewestFirstAndPropertiesInOrderAdded) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  DTNode *root = DTLookup("", false);
  ASSERT_NE(DTCreateNode(root, "a"), nullptr);
  ASSERT_NE(DTCreateNode(root, "b"), nullptr);
  ASSERT_NE(DTCreateNode(root, "c"), nullptr);
  EXPECT_THAT(ChildNames(root), ::testing::ElementsAre("c", "b", "a"));

  static const char kAcpi[] = "ACPI";
  ASSERT_NE(DTAddProperty(root, "compatible", sizeof kAcpi, kAcpi, false), nullptr);
  ASSERT_NE(DTAddProperty(root, "model", sizeof kAcpi, kAcpi, false), nullptr);
  ASSERT_NE(DTAddProperty(root, "net-boot", 0, nullptr, false), nullptr);
  EXPECT_THAT(PropertyNames(root), ::testing::ElementsAre("name", "compatible", "model", "net-boot"));
  // LastProperty has to follow each addition, as new properties go to the end of the list while
  // children go to the front.
  EXPECT_EQ(root->LastProperty, DTFindProperty(root, "net-boot"));
  // Names are compared exactly and in full: neither a different case nor the prefix "mode" finds
  // "model".
  EXPECT_EQ(DTFindProperty(root, "Model"), nullptr);
  EXPECT_EQ(DTFindProperty(root, "mode"), nullptr);
}

TEST_F(DeviceTree, ADuplicateNameKeepsTheFirstValue) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  DTNode *root = DTLookup("", false);
  static const char kFirst[] = "first";
  static const char kSecond[] = "second value";
  // Added by reference, so the check below can compare the value's address with kFirst and not
  // just its contents.
  DTProperty *model = DTAddProperty(root, "model", sizeof kFirst, kFirst, false);
  ASSERT_NE(model, nullptr);
  UINT32 size = FlatSize();
  EXPECT_EQ(DTAddProperty(root, "model", sizeof kSecond, kSecond, true), nullptr);
  // A node's name is the property "name", so the duplicate rule also keeps a node from being
  // renamed this way.
  EXPECT_EQ(DTAddProperty(root, "name", 2, "x", true), nullptr);
  EXPECT_EQ(DTFindProperty(root, "model"), model);
  EXPECT_EQ(model->Value, kFirst);
  EXPECT_EQ(model->Length, sizeof kFirst);
  EXPECT_EQ(FlatSize(), size);
  EXPECT_STREQ(DTNodeName(root), "/");
}

TEST_F(DeviceTree, CopiedValuesAreTheTreesOwnReferencedOnesStayTheCallers) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  DTNode *root = DTLookup("", false);
  UINT8 buffer[6] = {1, 2, 3, 4, 5, 6};
  DTProperty *copied = DTAddProperty(root, "copied", sizeof buffer, buffer, true);
  DTProperty *shared = DTAddProperty(root, "shared", sizeof buffer, buffer, false);
  ASSERT_NE(copied, nullptr);
  ASSERT_NE(shared, nullptr);
  // Changed after both properties were added: the copy still starts with 1, while the shared value
  // is this very buffer and changes with it.
  buffer[0] = 0xEE;
  EXPECT_TRUE(copied->Owned);
  EXPECT_NE(copied->Value, buffer);
  EXPECT_EQ(static_cast<UINT8 *>(copied->Value)[0], 1);
  EXPECT_TRUE(PoolOutstanding(copied->Value));
  EXPECT_FALSE(shared->Owned);
  EXPECT_EQ(shared->Value, buffer);

  // A node's name is a copy too.
  char name[] = "node";
  DTNode *node = DTCreateNode(root, name);
  ASSERT_NE(node, nullptr);
  name[0] = 'X';
  EXPECT_STREQ(DTNodeName(node), "node");
}

TEST_F(DeviceTree, MalformedArgumentsAddNothing) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  DTNode *root = DTLookup("", false);
  const std::string name31(31, 'n'), name32(32, 'n');
  UINT8 value[4] = {};
  struct Row {
    DTNode *node;
    const char *name;
    UINT32 length;
    const void *value;
  } rows[] = {
      {nullptr, "p", 4, value},       // no node
      {root, nullptr, 4, value},      // no name
      {root, name32.c_str(), 4, value},  // longer than the flattened name field holds
      {root, "v", 4, nullptr},        // a length without a value
  };
  UINT32 size = FlatSize();
  // Each row is tried with and without copying, because the arguments must be refused in both
  // modes.
  for (const Row &r : rows) {
    EXPECT_EQ(DTAddProperty(r.node, r.name, r.length, r.value, true), nullptr) << (r.name ? r.name : "(no name)");
    EXPECT_EQ(DTAddProperty(r.node, r.name, r.length, r.value, false), nullptr);
  }
  EXPECT_EQ(FlatSize(), size);
  EXPECT_EQ(DTCreateNode(root, nullptr), nullptr);

  // The longest name that is accepted, one character shorter than the refused one above.
  EXPECT_NE(DTAddProperty(root, name31.c_str(), 4, value, true), nullptr);
  DTProperty *empty = DTAddProperty(root, "empty", 0, nullptr, true);
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(empty->Owned);  // nothing to copy, nothing to free
}

TEST_F(DeviceTree, PoolsGrowOneBlockAtATimeAndFreeGivesEverythingBack) {
  // Counts every outstanding firmware block, not just tracked ones, so the last check also notices
  // memory taken outside the tracker.
  size_t baseline = simfw::OutstandingPool().size();
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  DTNode *root = DTLookup("", false);
  // Nodes and properties come from separate pools, so each count is rounded up to whole blocks on
  // its own. One node and one property already need two blocks.
  auto blocks_for = [](size_t nodes, size_t properties) {
    return (nodes + kDTNodesPerBlock - 1) / kDTNodesPerBlock +
           (properties + kDTPropertiesPerBlock - 1) / kDTPropertiesPerBlock;
  };
  size_t nodes = 1, properties = 1;
  EXPECT_EQ(PoolBlocksOutstanding(), blocks_for(nodes, properties));
  std::vector<std::string> names;
  // All names are built before the first one is used. The tree keeps pointers to property names,
  // and short strings keep their characters inside the string object, so a vector that grew later
  // could move them and leave those pointers dangling.
  for (int i = 0; i < 300; i++) names.push_back("n" + std::to_string(i));
  // Nodes alone (each with its name) and then bare properties cross both pools' block edges.
  for (const std::string &n : names) {
    ASSERT_NE(DTCreateNode(root, n.c_str()), nullptr) << n;
    // Creating a node also uses up a property record, for its name.
    nodes++, properties++;
    ASSERT_EQ(PoolBlocksOutstanding(), blocks_for(nodes, properties)) << "after node " << n;
  }
  for (const std::string &n : names) {
    // An empty value needs no memory of its own, so only the property pool can grow here.
    ASSERT_NE(DTAddProperty(root, n.c_str(), 0, nullptr, false), nullptr);
    properties++;
    ASSERT_EQ(PoolBlocksOutstanding(), blocks_for(nodes, properties)) << "after property " << n;
  }
  size_t name_bytes = 4;  // "/"
  // Length plus NUL, rounded up to 4: "n10" takes 4 bytes and "n100" takes 8.
  for (const std::string &n : names) name_bytes += (n.size() + 1 + 3) / 4 * 4;
  // With 301 nodes, 601 properties and 2004 bytes of names this is 2408 + 21636 + 2004 = 26048.
  EXPECT_EQ(FlatSize(), 8 * nodes + 36 * properties + name_bytes);
  for (const std::string &n : names) ASSERT_NE(DTLookup(("/" + n).c_str(), false), nullptr) << n;

  DTFree();
  EXPECT_EQ(DTLookup("", false), nullptr);
  EXPECT_EQ(FlatSize(), 0u);
  EXPECT_EQ(PoolBlocksOutstanding(), 0u);
  TrackedMemoryCounts c;
  GetTrackedMemoryCounts(&c);
  EXPECT_EQ(c.Pools, 0u) << "a block or a copied name is still held";
  // Tag blocks may still be held after the last tracked pool is gone, so they are allowed for on
  // top of the baseline.
  EXPECT_EQ(simfw::OutstandingPool().size(), baseline + c.TagBlocks);
}

TEST_F(DeviceTree, ASecondInitStartsAfreshAndFreeStillReturnsTheFirstTree) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  ASSERT_NE(DTLookup("/chosen", true), nullptr);
  // The copied value gives the first tree an allocation besides its pool blocks, which would show
  // up in the final count if it were lost.
  ASSERT_NE(DTAddProperty(DTLookup("/chosen", false), "copy", 3, "abc", true), nullptr);
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  EXPECT_EQ(DTLookup("/chosen", false), nullptr);
  // 48 bytes is a root with nothing but its name, so nothing of the first tree is reachable any
  // more.
  EXPECT_EQ(FlatSize(), 48u);
  DTFree();
  TrackedMemoryCounts c;
  GetTrackedMemoryCounts(&c);
  EXPECT_EQ(c.Pools, 0u);
}

TEST_F(DeviceTree, FailedAllocationsLeaveTheTreeAsItWas) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  DTNode *root = DTLookup("", false);
  UINT32 size = FlatSize();

  // The copy of a value.
  simfw::FailAllocatePool(1);
  EXPECT_EQ(DTAddProperty(root, "blob", 3, "abc", true), nullptr);
  EXPECT_EQ(DTFindProperty(root, "blob"), nullptr);
  // The copy of a node's name: no half-made child.
  simfw::FailAllocatePool(1);
  EXPECT_EQ(DTCreateNode(root, "child"), nullptr);
  EXPECT_EQ(root->FirstChild, nullptr);
  simfw::FailAllocatePool(1);
  EXPECT_EQ(DTLookup("/a/b", true), nullptr);  // the first level fails, so the second is never tried
  EXPECT_EQ(root->FirstChild, nullptr);
  EXPECT_EQ(FlatSize(), size);

  // A full property pool that cannot grow. Property names are not copied, so they live as long as the tree.
  std::vector<std::string> names;
  // Starts at 1 because the root's name already holds one record; the loop therefore fills the
  // first block exactly.
  for (UINTN i = 1; i < kDTPropertiesPerBlock; i++) names.push_back("p" + std::to_string(i));
  for (const std::string &n : names) ASSERT_NE(DTAddProperty(root, n.c_str(), 0, nullptr, false), nullptr);
  size = FlatSize();
  // The property is empty and its name is not copied, so the one allocation left to fail is the
  // new pool block.
  simfw::FailAllocatePool(1);
  EXPECT_EQ(DTAddProperty(root, "extra", 0, nullptr, false), nullptr);
  EXPECT_EQ(FlatSize(), size);
  // Once memory is back the pool grows.
  ASSERT_NE(DTAddProperty(root, "extra", 0, nullptr, false), nullptr);
  // 36 bytes are the name field and the length word; an empty value adds nothing.
  EXPECT_EQ(FlatSize(), size + 36);
}

}  // namespace
