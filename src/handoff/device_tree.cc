#include "handoff/device_tree.h"

#include "handoff/device_tree_state.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"

DTState gDeviceTree;

namespace {

// The kernel's record holds the flattened length in 32 bits.
constexpr UINT64 kDTMaxFlattenedSize = 0xFFFFFFFFull;

// A zeroed block linked onto list; returns its first record, which follows the header slot. The failure exit
// gives every tracked block back; the pools are forgotten with them.
UINT8 *TakeBlock(DTPoolBlock **list, UINTN record_size) {
  if (!RegisterTrackedStorageOwner(DTForgetStorage)) return nullptr;
  auto *block = static_cast<UINT8 *>(AllocateTrackedPool(kDTPoolBlockSize));
  if (!block) return nullptr;
  __builtin_memset(block, 0, kDTPoolBlockSize);
  auto *header = reinterpret_cast<DTPoolBlock *>(block);
  header->Block = block;
  header->Next = *list;
  *list = header;
  return block + record_size;
}

DTNode *TakeNode() {
  if (!gDeviceTree.FreeNodes) {
    auto *records = reinterpret_cast<DTNode *>(TakeBlock(&gDeviceTree.NodeBlocks, sizeof(DTNode)));
    if (!records) return nullptr;
    // Threaded from last to first, so records are handed out in rising address order.
    for (UINTN i = kDTNodesPerBlock; i-- > 0;) {
      records[i].NextSibling = gDeviceTree.FreeNodes;
      gDeviceTree.FreeNodes = &records[i];
    }
  }
  DTNode *node = gDeviceTree.FreeNodes;
  // A free node uses NextSibling as its list link, so the link must be read before the record is
  // cleared.
  gDeviceTree.FreeNodes = node->NextSibling;
  *node = DTNode{};
  return node;
}

// Leaves NodeCount alone: DTCreateNode only raises it once the node can no longer fail.
void ReturnNode(DTNode *node) {
  *node = DTNode{};
  node->NextSibling = gDeviceTree.FreeNodes;
  gDeviceTree.FreeNodes = node;
}

DTProperty *TakeProperty() {
  if (!gDeviceTree.FreeProperties) {
    auto *records = reinterpret_cast<DTProperty *>(TakeBlock(&gDeviceTree.PropertyBlocks, sizeof(DTProperty)));
    if (!records) return nullptr;
    for (UINTN i = kDTPropertiesPerBlock; i-- > 0;) {
      records[i].Next = gDeviceTree.FreeProperties;
      gDeviceTree.FreeProperties = &records[i];
    }
  }
  DTProperty *property = gDeviceTree.FreeProperties;
  gDeviceTree.FreeProperties = property->Next;
  *property = DTProperty{};
  return property;
}

// A returned record has no name, which is how DTFree tells records in use from free ones.
void ReturnProperty(DTProperty *property) {
  *property = DTProperty{};
  property->Next = gDeviceTree.FreeProperties;
  gDeviceTree.FreeProperties = property;
}

// Computes the size the tree would have after the addition, so callers can refuse before changing
// anything.
bool FlattenedSizeAllows(UINT64 nodes, UINT64 properties, UINT64 value_bytes) {
  return DTFlattenedSize(gDeviceTree.NodeCount + nodes, gDeviceTree.PropertyCount + properties,
                         gDeviceTree.ValueBytes + value_bytes) <= kDTMaxFlattenedSize;
}

// Appends without the duplicate check; the caller has validated its arguments.
DTProperty *AppendProperty(DTNode *node, const CHAR8 *name, UINT32 length, const void *value, bool copy) {
  // Values take up whole 4-byte units in the flattened tree: 5 bytes count as 8.
  UINT64 padded = DTRound4(length);
  if (!FlattenedSizeAllows(0, 1, padded)) return nullptr;
  DTProperty *property = TakeProperty();
  if (!property) return nullptr;
  // Without copy the property refers to the caller's memory, which must outlive the flattening.
  void *stored = const_cast<void *>(value);
  if (copy) {
    stored = nullptr;
    if (length) {
      stored = AllocateTrackedPool(length);
      if (!stored) {
        ReturnProperty(property);
        return nullptr;
      }
      __builtin_memcpy(stored, value, length);
    }
  }
  // Only the pointer is kept, even when the value is copied, so the name must be a literal or live
  // as long as the tree.
  property->Name = name;
  property->Length = length;
  property->Value = stored;
  // Tells DTFree which values to release. An empty value has no buffer and is not owned.
  property->Owned = stored && copy;
  // Appending at the tail keeps insertion order, so "name", which DTCreateNode adds first, stays
  // the first property.
  if (node->LastProperty)
    node->LastProperty->Next = property;
  else
    node->FirstProperty = property;
  node->LastProperty = property;
  gDeviceTree.PropertyCount++;
  gDeviceTree.ValueBytes += padded;
  return property;
}

// Characters before the NUL, scanning at most limit + 1 of them; more than limit means too long.
UINTN BoundedLength(const CHAR8 *s, UINTN limit) {
  UINTN n = 0;
  while (n <= limit && s[n]) n++;
  return n;
}

void FreeBlocks(DTPoolBlock *list) {
  while (list) {
    // The header lies inside the block being freed, so the link is read first.
    DTPoolBlock *next = list->Next;
    FreeTrackedPool(list->Block);
    list = next;
  }
}

}  // namespace

// Starts an empty tree but leaves the block lists in place, which lets a later DTFree still
// release the earlier blocks.
EFI_STATUS DTInit() {
  gDeviceTree.Root = nullptr;
  gDeviceTree.FreeNodes = nullptr;
  gDeviceTree.FreeProperties = nullptr;
  gDeviceTree.NodeCount = 0;
  gDeviceTree.PropertyCount = 0;
  gDeviceTree.ValueBytes = 0;
  return DTCreateNode(nullptr, "/") ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

void DTFree() {
  // Every block ever taken is scanned, so the copies of a tree dropped by a second DTInit go too.
  for (DTPoolBlock *b = gDeviceTree.PropertyBlocks; b; b = b->Next) {
    auto *records = reinterpret_cast<DTProperty *>(static_cast<UINT8 *>(b->Block) + sizeof(DTProperty));
    for (UINTN i = 0; i < kDTPropertiesPerBlock; i++) {
      DTProperty *p = &records[i];
      if (!p->Name) continue;
      if (p->Owned) FreeTrackedPool(p->Value);
      if (p->NameOwned) FreeTrackedPool(const_cast<CHAR8 *>(p->Name));
    }
  }
  // Blocks go only after the scan above, which reads the records inside them.
  FreeBlocks(gDeviceTree.PropertyBlocks);
  FreeBlocks(gDeviceTree.NodeBlocks);
  DTForgetStorage();
}

void DTForgetStorage() { gDeviceTree = DTState{}; }

DTNode *DTCreateNode(DTNode *parent, const CHAR8 *name) {
  if (!name) return nullptr;
  // Only the root has no parent, and there can be just one.
  if (!parent && gDeviceTree.Root) return nullptr;
  UINTN characters = StringLength(name);
  // Keeps the length with its NUL within 32 bits.
  if (characters >= kDTMaxFlattenedSize) return nullptr;
  UINT32 length = static_cast<UINT32>(characters + 1);
  // Checks the node and its name property together, before any record is taken.
  if (!FlattenedSizeAllows(1, 1, DTRound4(length))) return nullptr;

  DTNode *node = TakeNode();
  if (!node) return nullptr;
  // The name is copied, so callers may pass a temporary buffer, as DTLookup does.
  if (!AppendProperty(node, "name", length, name, true)) {
    ReturnNode(node);
    return nullptr;
  }
  if (parent) {
    // New children go to the front: creating a and then b gives the order b, a.
    node->NextSibling = parent->FirstChild;
    parent->FirstChild = node;
  } else {
    gDeviceTree.Root = node;
  }
  gDeviceTree.NodeCount++;
  return node;
}

DTProperty *DTAddProperty(DTNode *node, const CHAR8 *name, UINT32 length, const void *value, bool copy) {
  if (!node || !name) return nullptr;
  if (!value && length) return nullptr;
  if (BoundedLength(name, kDTMaxPropertyNameLength) > kDTMaxPropertyNameLength) return nullptr;
  // An existing property is never replaced; the first value stays and the caller gets null.
  if (DTFindProperty(node, name)) return nullptr;
  return AppendProperty(node, name, length, value, copy);
}

DTProperty *DTFindProperty(const DTNode *node, const CHAR8 *name) {
  if (!node || !name) return nullptr;
  for (DTProperty *p = node->FirstProperty; p; p = p->Next)
    if (StringCompare(p->Name, name) == 0) return p;
  return nullptr;
}

const CHAR8 *DTNodeName(const DTNode *node) {
  const DTProperty *p = DTFindProperty(node, "name");
  if (!p || !p->Value || !p->Length) return "(null)";
  const auto *value = static_cast<const CHAR8 *>(p->Value);
  // A value without a NUL at its end is not returned, since callers compare the result as a
  // string.
  return value[p->Length - 1] == 0 ? value : "(null)";
}

// Walks one component at a time from the root. With create set, missing nodes are added on the
// way, and those already made stay if a later one fails.
DTNode *DTLookup(const CHAR8 *path, bool create) {
  if (!path || !gDeviceTree.Root) return nullptr;
  DTNode *node = gDeviceTree.Root;
  CHAR8 component[kDTMaxPathComponentLength + 1];
  const CHAR8 *p = path;
  for (;;) {
    while (*p == '/') p++;
    // Leading, repeated and trailing slashes are skipped, so "/" gives the root and "//efi/" the
    // same node as "/efi".
    if (!*p) return node;
    UINTN n = 0;
    // A component beyond the limit is cut but still consumed to the next slash. Long names that
    // agree up to the limit therefore lead to the same node.
    for (; *p && *p != '/'; p++)
      if (n < kDTMaxPathComponentLength) component[n++] = *p;
    component[n] = 0;

    DTNode *child = node->FirstChild;
    while (child && StringCompare(DTNodeName(child), component) != 0) child = child->NextSibling;
    if (!child) {
      if (!create) return nullptr;
      child = DTCreateNode(node, component);
      if (!child) return nullptr;
    }
    node = child;
  }
}
