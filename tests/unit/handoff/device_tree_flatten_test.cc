// The flattened device tree, read back the way the kernel reads it, and the memory ranges it carries.
#include <gmock/gmock.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "handoff/device_tree.h"
#include "unit/lib/lib_machine.h"

namespace {

// An independent reader of the flattened layout: node header {properties, children}, each property a 32-byte
// NUL-padded name, a 32-bit length and the value padded with zeros to 4, then the children.
struct FlatProperty {
  std::string name;
  std::vector<uint8_t> value;
  size_t offset;  // of the property record in the block
};
struct FlatNode {
  std::vector<FlatProperty> properties;
  std::vector<FlatNode> children;

  // Returns the first match or null. The pointer goes into this node's own vector, so it is good
  // only while the node lives and its property list is unchanged.
  const FlatProperty *Find(const std::string &name) const {
    for (const FlatProperty &p : properties)
      if (p.name == name) return &p;
    return nullptr;
  }
  // The stored value counts its terminating NUL, which is dropped here: the two bytes "/" and NUL
  // give "/". A missing, empty or unterminated name gives "?", so a malformed node fails the name
  // comparison instead of being read past its end.
  std::string Name() const {
    const FlatProperty *p = Find("name");
    return p && !p->value.empty() && p->value.back() == 0 ? std::string(p->value.begin(), p->value.end() - 1) : "?";
  }
  const FlatNode *Child(const std::string &name) const {
    for (const FlatNode &c : children)
      if (c.Name() == name) return &c;
    return nullptr;
  }
};

// Makes one forward pass over a block it does not own. pos_ starts at 0, moves only after a bounds
// check and so never passes size_, which keeps every size_ - pos_ below from wrapping. Neither
// pos_ nor error_ is reset, so each block needs a new reader.
class FlatReader {
 public:
  FlatReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  // The whole block as one root node; fails unless every byte is used and every pad byte is zero.
  std::optional<FlatNode> Read(std::string *why) {
    FlatNode root;
    // Node stops where the counts say the tree ends, which may be before the end of the block.
    // When it succeeds error_ is still empty, and that is how the message below tells leftover
    // bytes from a parse failure.
    if (!Node(&root, 0) || pos_ != size_) {
      *why = error_.empty() ? "trailing bytes after the root at " + std::to_string(pos_) : error_;
      return std::nullopt;
    }
    return root;
  }

 private:
  // Returns false so that a check can record its reason and leave in one statement. Callers pass
  // the false straight up, so the message keeps the position of the first failure.
  bool Fail(const std::string &what) {
    error_ = what + " at " + std::to_string(pos_);
    return false;
  }
  bool U32(uint32_t *v) {
    if (size_ - pos_ < 4) return Fail("truncated word");
    *v = uint32_t(data_[pos_]) | uint32_t(data_[pos_ + 1]) << 8 | uint32_t(data_[pos_ + 2]) << 16 |
         uint32_t(data_[pos_ + 3]) << 24;
    pos_ += 4;
    return true;
  }
  // Reads the header, then all properties, then each child completely before the next one. The
  // format has no end markers or child offsets, so a single wrong count or length shifts
  // everything after it.
  bool Node(FlatNode *node, int depth) {
    // The root is depth 0, so 65 levels are accepted. The limit keeps a corrupt child count from
    // driving the recursion until the stack runs out.
    if (depth > 64) return Fail("too deep");
    uint32_t properties, children;
    if (!U32(&properties) || !U32(&children)) return false;
    for (uint32_t i = 0; i < properties; i++) {
      FlatProperty p;
      // Taken before the name is read, so the difference between two neighbouring offsets is the
      // full size of a record: 32 + 4 + the padded value.
      p.offset = pos_;
      if (size_ - pos_ < 32) return Fail("truncated name");
      const uint8_t *field = data_ + pos_;
      size_t n = 0;
      while (n < 32 && field[n]) n++;
      // The NUL has to fit inside the 32-byte field, so the longest valid name has 31 characters.
      if (n == 32) return Fail("name without NUL");
      for (size_t k = n; k < 32; k++)
        if (field[k]) return Fail("name padding not zero");
      p.name.assign(reinterpret_cast<const char *>(field), n);
      pos_ += 32;
      uint32_t length;
      if (!U32(&length)) return false;
      // Rounds up to a multiple of 4: 0 stays 0, 4 stays 4 and 5 becomes 8. Widening to size_t
      // first keeps a length close to 4 GiB from wrapping to a small number and passing the bounds
      // check.
      size_t padded = (size_t(length) + 3) & ~size_t(3);
      if (size_ - pos_ < padded) return Fail("truncated value");
      // Only the recorded length is kept. The pad bytes are checked for zero and then skipped, so
      // tests compare values without them.
      p.value.assign(data_ + pos_, data_ + pos_ + length);
      for (size_t k = length; k < padded; k++)
        if (data_[pos_ + k]) return Fail("value padding not zero");
      pos_ += padded;
      node->properties.push_back(std::move(p));
    }
    for (uint32_t i = 0; i < children; i++) {
      // The child is filled in place. The recursive call appends only to the child's own vectors,
      // so the reference from back() stays valid until this loop adds the next child.
      node->children.emplace_back();
      if (!Node(&node->children.back(), depth + 1)) return false;
    }
    return true;
  }

  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
  std::string error_;
};

// Builds the expected value of a string property. Pass false for a value stored without its
// terminator, such as the single byte "x".
std::vector<uint8_t> Bytes(const std::string &s, bool nul = true) {
  std::vector<uint8_t> v(s.begin(), s.end());
  if (nul) v.push_back(0);
  return v;
}

class DeviceTreeFlatten : public LibMachine {
 protected:
  void SetUp() override {
    LibMachine::SetUp();
    // The DT functions take no tree argument, so their state is shared by all tests in the program
    // and has to be dropped before each one.
    DTForgetStorage();
  }
  void TearDown() override {
    // Runs before the base class tears down, the reverse of the order in SetUp.
    DTFree();
    LibMachine::TearDown();
  }

  // Flattens into a block the test owns and reads it back.
  static FlatNode FlattenAndRead(std::vector<uint8_t> *block = nullptr) {
    UINT32 length = 0;
    // A null buffer asks only for the size; the second call does the writing. These are EXPECT
    // checks because the ASSERT macros return without a value, which a function returning a
    // FlatNode cannot do.
    EXPECT_EQ(DTFlatten(nullptr, &length), EFI_SUCCESS);
    std::vector<uint8_t> local(length + 16, 0xA5);  // the bytes past the end must stay untouched
    void *buffer = local.data();
    // The capacity passed is the exact size, not the 16 bytes more that the vector has, so a write
    // into the 0xA5 bytes is an overrun and not a permitted use of spare room.
    UINT32 capacity = length;
    EXPECT_EQ(DTFlatten(&buffer, &capacity), EFI_SUCCESS);
    EXPECT_EQ(buffer, local.data());
    EXPECT_EQ(capacity, length);
    for (size_t i = length; i < local.size(); i++) EXPECT_EQ(local[i], 0xA5) << "written past the end at " << i;
    // Without this cut the reader would report the 16 guard bytes as trailing data.
    local.resize(length);
    std::string why;
    std::optional<FlatNode> root = FlatReader(local.data(), local.size()).Read(&why);
    EXPECT_TRUE(root.has_value()) << why;
    if (block) *block = local;
    return root.value_or(FlatNode{});
  }
};

TEST_F(DeviceTreeFlatten, AFreshTreeIs48Bytes) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  std::vector<uint8_t> block;
  FlattenAndRead(&block);
  // The layout is 4 bytes of property count, 4 of child count, 32 of name at offset 8, 4 of length
  // at 40 and 4 of padded value at 44, which makes 8 + 36 + 4 = 48.
  std::vector<uint8_t> expected(48, 0);
  expected[0] = 1;  // one property, no children
  std::memcpy(&expected[8], "name", 4);
  expected[40] = 2;  // "/" and its NUL
  expected[44] = '/';
  EXPECT_EQ(block, expected);
}

TEST_F(DeviceTreeFlatten, NodesAndPropertiesReadBackInTreeOrderWithTheirSizes) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  DTNode *root = DTLookup("", false);
  static const char kAcpi[] = "ACPI";
  static const UINT8 kFive[5] = {1, 2, 3, 4, 5};
  static const UINT8 kFour[4] = {9, 8, 7, 6};
  // 31 characters fill the name field up to its last byte, which holds the NUL.
  const std::string long_name(31, 'L');
  ASSERT_NE(DTAddProperty(root, "compatible", sizeof kAcpi, kAcpi, false), nullptr);
  ASSERT_NE(DTAddProperty(root, "five", sizeof kFive, kFive, true), nullptr);
  ASSERT_NE(DTAddProperty(root, "net-boot", 0, nullptr, false), nullptr);
  ASSERT_NE(DTAddProperty(root, long_name.c_str(), sizeof kFour, kFour, false), nullptr);
  ASSERT_NE(DTLookup("/a", true), nullptr);
  DTNode *b = DTLookup("/b", true);
  ASSERT_NE(DTAddProperty(b, "one", 1, "x", true), nullptr);
  ASSERT_NE(DTLookup("/b/deep/deeper", true), nullptr);
  ASSERT_NE(DTLookup("/b/sibling", true), nullptr);

  // The sum below is 48 + 396 + 32 + 24 = 500 bytes. Each node brings one property of its own, its
  // name, so 6 nodes and 5 added properties make 11 records.
  UINT32 length = 0;
  ASSERT_EQ(DTFlatten(nullptr, &length), EFI_SUCCESS);
  // 6 nodes; 6 names (values "/", "a", "b", "deep", "deeper", "sibling" rounded up: 4, 4, 4, 8, 8, 8) and 5 more
  // properties (5, 5, 0, 4, 1 rounded up: 8, 8, 0, 4, 4).
  EXPECT_EQ(length, 8u * 6 + 36u * 11 + (4 + 4 + 4 + 8 + 8 + 8) + (8 + 8 + 0 + 4 + 4));

  FlatNode r = FlattenAndRead();
  std::vector<std::string> names;
  for (const FlatProperty &p : r.properties) names.push_back(p.name);
  EXPECT_THAT(names, ::testing::ElementsAre("name", "compatible", "five", "net-boot", long_name));
  EXPECT_EQ(r.Name(), "/");
  EXPECT_EQ(r.Find("compatible")->value, Bytes("ACPI"));
  EXPECT_EQ(r.Find("five")->value, std::vector<uint8_t>(kFive, kFive + 5));
  // A 5-byte value takes 36 + 8 bytes and records 5.
  EXPECT_EQ(r.Find("net-boot")->offset - r.Find("five")->offset, 36u + 8);
  EXPECT_TRUE(r.Find("net-boot")->value.empty());
  EXPECT_EQ(r.Find(long_name)->value, std::vector<uint8_t>(kFour, kFour + 4));

  ASSERT_EQ(r.children.size(), 2u);
  EXPECT_EQ(r.children[0].Name(), "b");  // the newest child first
  EXPECT_EQ(r.children[1].Name(), "a");
  const FlatNode &fb = r.children[0];
  EXPECT_EQ(fb.Find("one")->value, Bytes("x", false));
  ASSERT_EQ(fb.children.size(), 2u);
  EXPECT_EQ(fb.children[0].Name(), "sibling");
  EXPECT_EQ(fb.children[1].Name(), "deep");
  ASSERT_EQ(fb.children[1].children.size(), 1u);
  EXPECT_EQ(fb.children[1].children[0].Name(), "deeper");
}

TEST_F(DeviceTreeFlatten, ManyNodesAcrossPoolBlocksReadBackNewestFirst) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  DTNode *root = DTLookup("", false);
  const int count = 300;
  for (int i = 0; i < count; i++) {
    // Each node uses two property records, its name and "index", so with the root's name the tree
    // holds 601 properties for 301 nodes.
    DTNode *n = DTCreateNode(root, ("node" + std::to_string(i)).c_str());
    ASSERT_NE(n, nullptr);
    // This variable ends with the loop pass, long before the tree is flattened, so the property
    // must be added as a copy.
    UINT32 index = i;
    ASSERT_NE(DTAddProperty(n, "index", sizeof index, &index, true), nullptr);
  }
  FlatNode r = FlattenAndRead();
  ASSERT_EQ(r.children.size(), size_t(count));
  for (int i = 0; i < count; i++) {
    // Children are stored newest first, so node 299 is at position 0 and node 0 at position 299.
    const FlatNode &c = r.children[count - 1 - i];
    ASSERT_EQ(c.Name(), "node" + std::to_string(i));
    UINT32 index;
    ASSERT_EQ(c.Find("index")->value.size(), 4u);
    std::memcpy(&index, c.Find("index")->value.data(), 4);
    EXPECT_EQ(index, UINT32(i));
  }
}

TEST_F(DeviceTreeFlatten, BufferModes) {
  // Starts at a value that is not 0, so the check for 0 below shows that DTFlatten stored it.
  UINT32 length = 77;
  void *buffer = nullptr;
  EXPECT_EQ(DTFlatten(&buffer, nullptr), EFI_INVALID_PARAMETER);
  // No tree: nothing to write, nothing allocated.
  EXPECT_EQ(DTFlatten(&buffer, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer, nullptr);

  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  // One byte less than a fresh tree needs.
  uint8_t small[47];
  buffer = small;
  length = sizeof small;
  // A block that is too small is refused, but the needed size still comes back in length, so the
  // caller can retry with the right one.
  EXPECT_EQ(DTFlatten(&buffer, &length), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 48u);
  EXPECT_EQ(buffer, small);

  // Without a block of its own the caller gets a tracked one of the exact size, zero-filled and written.
  buffer = nullptr;
  ASSERT_EQ(DTFlatten(&buffer, &length), EFI_SUCCESS);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(length, 48u);
  EXPECT_TRUE(PoolOutstanding(buffer));
  std::string why;
  EXPECT_TRUE(FlatReader(static_cast<uint8_t *>(buffer), length).Read(&why).has_value()) << why;
  // The returned block is the caller's to free and is separate from the tree's own storage.
  EXPECT_EQ(FreeTrackedPool(buffer), EFI_SUCCESS);

  buffer = nullptr;
  // Makes the next pool allocation fail, here the output block. The caller's pointer must still be
  // null afterwards.
  simfw::FailAllocatePool(1);
  EXPECT_EQ(DTFlatten(&buffer, &length), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(DeviceTreeFlatten, ARecordChangedAfterCountingIsRefusedNotOverrun) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  static UINT8 value[64] = {};
  // Added by reference, so Value points at the 64-byte array. With a 4-byte copy, raising Length
  // to 64 would describe memory beyond the allocation.
  DTProperty *p = DTAddProperty(DTLookup("", false), "grown", 4, value, false);
  ASSERT_NE(p, nullptr);
  UINT32 length = 0;
  ASSERT_EQ(DTFlatten(nullptr, &length), EFI_SUCCESS);
  p->Length = sizeof value;  // the counters still say 4
  void *buffer = nullptr;
  EXPECT_EQ(DTFlatten(&buffer, &length), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(buffer, nullptr);
  p->Length = 0;  // shorter than counted: the block would end in bytes that describe nothing
  EXPECT_EQ(DTFlatten(&buffer, &length), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(buffer, nullptr);
  p->Length = 4;
  // With the length restored the same tree flattens again, so the two refusals left nothing broken
  // behind.
  EXPECT_EQ(DTFlatten(&buffer, &length), EFI_SUCCESS);
  EXPECT_EQ(FreeTrackedPool(buffer), EFI_SUCCESS);
}

// Memory ranges as the kernel reads them: "/chosen/memory-map", one 8-byte {address, length} per range.

TEST_F(DeviceTreeFlatten, MemoryRangesAreReadAsAddressAndLengthUnderTheMemoryMapNode) {
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  char name[] = "RAMDisk";
  ASSERT_EQ(AddMemoryRange(name, 0x12345000, 0x00200000), EFI_SUCCESS);
  std::memcpy(name, "Garbage", 7);  // the tree holds its own copy of the name
  ASSERT_EQ(AddMemoryRange("FailedCLUT", 0x3FFFF000, 0x300), EFI_SUCCESS);
  ASSERT_EQ(AddMemoryRange("FailedImage", 0xFFFFF000, 0x1000), EFI_SUCCESS);  // ends at exactly 4 GiB

  FlatNode r = FlattenAndRead();
  // Only the root existed before the ranges were added, so AddMemoryRange must have created both
  // "chosen" and "memory-map".
  const FlatNode *chosen = r.Child("chosen");
  ASSERT_NE(chosen, nullptr);
  const FlatNode *map = chosen->Child("memory-map");
  ASSERT_NE(map, nullptr);
  struct Range {
    std::string name;
    uint32_t address, length;
  };
  std::vector<Range> ranges;
  for (const FlatProperty &p : map->properties) {
    // The node's own name is an ordinary property in the same list and is not a range.
    if (p.name == "name") continue;
    ASSERT_EQ(p.value.size(), 8u) << p.name;
    Range range{p.name, 0, 0};
    for (int i = 0; i < 4; i++) {
      // Both words are little-endian: the bytes 00 50 34 12 give 0x12345000.
      range.address |= uint32_t(p.value[i]) << (8 * i);
      range.length |= uint32_t(p.value[4 + i]) << (8 * i);
    }
    ranges.push_back(range);
  }
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].name, "RAMDisk");
  EXPECT_EQ(ranges[0].address, 0x12345000u);
  EXPECT_EQ(ranges[0].length, 0x00200000u);
  EXPECT_EQ(ranges[1].name, "FailedCLUT");
  EXPECT_EQ(ranges[1].address, 0x3FFFF000u);
  EXPECT_EQ(ranges[1].length, 0x300u);
  EXPECT_EQ(ranges[2].name, "FailedImage");

  DTFree();
  // The count is taken after DTFree, so any tracked pool still held here was missed when the tree
  // was freed.
  TrackedMemoryCounts c;
  GetTrackedMemoryCounts(&c);
  EXPECT_EQ(c.Pools, 0u) << "a range's name or value outlived the tree";
}

TEST_F(DeviceTreeFlatten, MemoryRangeErrorsAddNothing) {
  // Without a tree the call is refused; it does not create one.
  EXPECT_EQ(AddMemoryRange("RAMDisk", 0x1000, 0x1000), EFI_NOT_READY);
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  ASSERT_EQ(AddMemoryRange("RAMDisk", 0x1000, 0x1000), EFI_SUCCESS);
  UINT32 size = 0;
  ASSERT_EQ(DTFlatten(nullptr, &size), EFI_SUCCESS);

  const std::string name32(32, 'r');
  struct Row {
    const char *name;
    // 64 bits wide so that rows can hold what the 32-bit fields cannot. "High" and "Huge" are each
    // one past the 32-bit maximum. "Wraps" has two valid halves, but its end, 0xFFFFF000 + 0x2000
    // = 0x100001000, lies beyond 4 GiB.
    UINT64 address, length;
    EFI_STATUS status;
  } rows[] = {
      {nullptr, 0x1000, 0x1000, EFI_INVALID_PARAMETER},
      {name32.c_str(), 0x1000, 0x1000, EFI_INVALID_PARAMETER},
      {"High", 0x100000000ull, 0x1000, EFI_INVALID_PARAMETER},
      {"Huge", 0x1000, 0x100000000ull, EFI_INVALID_PARAMETER},
      {"Wraps", 0xFFFFF000, 0x2000, EFI_INVALID_PARAMETER},
      {"RAMDisk", 0x9000, 0x9000, EFI_ALREADY_STARTED},
  };
  for (const Row &r : rows) EXPECT_EQ(AddMemoryRange(r.name, r.address, r.length), r.status) << r.name;

  simfw::FailAllocatePool(1);  // the name's copy
  EXPECT_EQ(AddMemoryRange("Other", 0x1000, 0x1000), EFI_OUT_OF_RESOURCES);
  simfw::FailAllocatePool(2);  // the value's copy, after the name's
  EXPECT_EQ(AddMemoryRange("Other", 0x1000, 0x1000), EFI_OUT_OF_RESOURCES);
  // Any added node or property would make the flattened size larger, so an equal size shows that
  // none of the refused calls left one behind.
  UINT32 after = 0;
  ASSERT_EQ(DTFlatten(nullptr, &after), EFI_SUCCESS);
  EXPECT_EQ(after, size);

  FlatNode r = FlattenAndRead();
  const FlatProperty *ramdisk = r.Child("chosen")->Child("memory-map")->Find("RAMDisk");
  ASSERT_NE(ramdisk, nullptr);
  EXPECT_EQ(ramdisk->value, std::vector<uint8_t>({0x00, 0x10, 0, 0, 0x00, 0x10, 0, 0}));  // the first value
  DTFree();
  TrackedMemoryCounts c;
  GetTrackedMemoryCounts(&c);
  EXPECT_EQ(c.Pools, 0u) << "a failed range left its name copy behind";
}

}  // namespace
