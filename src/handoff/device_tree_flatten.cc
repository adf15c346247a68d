// The flattened device tree the kernel reads: for each node a header {property count, child count}, its
// properties in list order (32-byte NUL-padded name, 32-bit length, value padded to 4), then its children.
#include "handoff/device_tree.h"

#include "handoff/device_tree_state.h"
#include "lib/tracked_memory.h"

namespace {

void Store32(UINT8 *at, UINT32 value) {
  for (int i = 0; i < 4; i++) at[i] = static_cast<UINT8>(value >> (8 * i));
}

// Writes node at pos into a zero-filled area ending at end; returns the position after it, or null when it
// does not fit (a record changed after it was counted).
UINT8 *WriteNode(const DTNode *node, UINT8 *pos, const UINT8 *end) {
  if (static_cast<UINT64>(end - pos) < kDTNodeHeaderSize) return nullptr;
  UINT32 properties = 0;
  for (const DTProperty *p = node->FirstProperty; p; p = p->Next) properties++;
  UINT32 children = 0;
  for (const DTNode *c = node->FirstChild; c; c = c->NextSibling) children++;
  Store32(pos, properties);
  Store32(pos + 4, children);
  pos += kDTNodeHeaderSize;

  for (const DTProperty *p = node->FirstProperty; p; p = p->Next) {
    UINT64 record = kDTPropertyHeaderSize + DTRound4(p->Length);
    if (static_cast<UINT64>(end - pos) < record) return nullptr;
    for (UINTN i = 0; i < kDTMaxPropertyNameLength && p->Name[i]; i++) pos[i] = static_cast<UINT8>(p->Name[i]);
    Store32(pos + kDTPropertyNameSize, p->Length);
    if (p->Value && p->Length) __builtin_memcpy(pos + kDTPropertyHeaderSize, p->Value, p->Length);
    pos += record;
  }
  for (const DTNode *c = node->FirstChild; c; c = c->NextSibling) {
    pos = WriteNode(c, pos, end);
    if (!pos) return nullptr;
  }
  return pos;
}

}  // namespace

EFI_STATUS DTFlatten(void **buffer, UINT32 *length) {
  if (!length) return EFI_INVALID_PARAMETER;
  // Creation keeps this within 32 bits.
  UINT32 size = gDeviceTree.Root ? static_cast<UINT32>(DTFlattenedSize(
                                       gDeviceTree.NodeCount, gDeviceTree.PropertyCount, gDeviceTree.ValueBytes))
                                 : 0;
  if (!buffer || size == 0) {
    *length = size;
    return EFI_SUCCESS;
  }
  auto *block = static_cast<UINT8 *>(*buffer);
  bool allocated = false;
  if (block) {
    if (*length < size) {
      *length = size;
      return EFI_BUFFER_TOO_SMALL;
    }
  } else {
    block = static_cast<UINT8 *>(AllocateTrackedPool(size));
    if (!block) return EFI_OUT_OF_RESOURCES;
    allocated = true;
  }
  __builtin_memset(block, 0, size);
  *length = size;
  if (WriteNode(gDeviceTree.Root, block, block + size) != block + size) {
    if (allocated) FreeTrackedPool(block);
    return EFI_BAD_BUFFER_SIZE;
  }
  *buffer = block;
  return EFI_SUCCESS;
}
