#include "lib/device_path_utils.h"

#include "lib/firmware_services.h"
#include "lib/memory_utils.h"
#include "lib/pool.h"
#include "lib/string_utils.h"

namespace {

constexpr UINTN kHeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINTN kMaxNodeLength = 0xFFFF;

const UINT8 *Bytes(const EFI_DEVICE_PATH_PROTOCOL *p) { return reinterpret_cast<const UINT8 *>(p); }

const EFI_DEVICE_PATH_PROTOCOL *NodeAt(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN offset) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes(path) + offset);
}

// Finds the end-of-entire node: its offset and the size of the path through it. False for a malformed path.
bool FindEnd(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN limit, UINTN *end_offset, UINTN *size) {
  UINTN offset = 0;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL *node = NodeAt(path, offset);
    // The subtraction cannot wrap, because each earlier node was accepted only with its length
    // inside what remained. A whole node has at least 4 bytes, so the walk also moves forward at
    // every step.
    if (!DevicePathNodeWithin(node, limit - offset)) return false;
    UINTN length = DevicePathNodeLength(node);
    if (IsEndOfDevicePath(node)) {
      *end_offset = offset;
      *size = offset + length;
      return true;
    }
    offset += length;
  }
}

// Written byte by byte because the place may be unaligned, as after a node of odd length. Bytes 2
// and 3 hold the length 4, low byte first.
void WriteEndNode(UINT8 *at, UINT8 type) {
  at[0] = type;
  at[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  at[2] = kHeaderSize;
  at[3] = 0;
}

}  // namespace

bool IsEndOfDevicePath(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return (node->Type & ~kDevicePathCopyMarker) == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

bool IsEndOfDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return (node->Type & ~kDevicePathCopyMarker) == END_DEVICE_PATH_TYPE &&
         node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}

bool DevicePathNodeWithin(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN remaining) {
  // The header must fit before the length inside it may be read.
  if (!node || remaining < kHeaderSize) return false;
  UINTN length = DevicePathNodeLength(node);
  return length >= kHeaderSize && length <= remaining;
}

UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path) { return GetDevicePathSizeWithin(path, kDevicePathNoLimit); }

UINTN GetDevicePathSizeWithin(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN limit) {
  UINTN end = 0, size = 0;
  if (!path || !FindEnd(path, limit, &end, &size)) return 0;
  return size;
}

EFI_DEVICE_PATH_PROTOCOL *CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path) {
  UINTN size = GetDevicePathSize(path);
  if (!size) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(size, path));
}

EFI_DEVICE_PATH_PROTOCOL *AlignDevicePathCopy(const EFI_DEVICE_PATH_PROTOCOL *path) {
  return AlignDevicePathCopyWithin(path, kDevicePathNoLimit, nullptr);
}

EFI_DEVICE_PATH_PROTOCOL *AlignDevicePathCopyWithin(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN limit, UINTN *size) {
  if (size) *size = 0;
  if (!path) return nullptr;
  // First pass: how many source bytes are whole nodes, what they take once rounded, and whether the path's own
  // end node closes them.
  UINTN source = 0, copy_size = 0;
  bool ended = false;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL *node = NodeAt(path, source);
    if (!DevicePathNodeWithin(node, limit - source)) break;
    UINTN length = DevicePathNodeLength(node);
    // Lengths 5 to 8 all become 8: 5 + 3 is 8 already, and 8 + 3 = 11 drops back to 8.
    UINTN rounded = (length + 3) & ~static_cast<UINTN>(3);
    // A length of 0xFFFD or more would round to 0x10000, which the 16-bit field cannot hold.
    if (rounded > kMaxNodeLength) break;
    source += length;
    copy_size += rounded;
    if (IsEndOfDevicePath(node)) {
      ended = true;
      break;
    }
  }
  // A path cut short needs 4 more bytes for the end node added below. If not even the first node
  // is whole, the copy is that end node alone.
  UINTN total = copy_size + (ended ? 0 : kHeaderSize);
  UINT8 *copy = static_cast<UINT8 *>(AllocateZeroPool(total));
  if (!copy) return nullptr;
  UINTN from = 0, to = 0;
  // The second pass covers just the bytes accepted by the first, so it must round the same way but
  // need not check the nodes again.
  while (from < source) {
    const EFI_DEVICE_PATH_PROTOCOL *node = NodeAt(path, from);
    UINTN length = DevicePathNodeLength(node);
    UINTN rounded = (length + 3) & ~static_cast<UINTN>(3);
    CopyMemory(copy + to, node, length);
    EFI_DEVICE_PATH_PROTOCOL *out = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy + to);
    out->Type |= kDevicePathCopyMarker;
    // The rounded length has to be stored, or a walk over the copy would land in the padding
    // instead of on the next node.
    SetDevicePathNodeLength(out, rounded);
    from += length;
    to += rounded;
  }
  if (!ended) WriteEndNode(copy + to, END_DEVICE_PATH_TYPE | kDevicePathCopyMarker);
  if (size) *size = total;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
}

EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE handle) {
  if (!handle || !gFirmware.BootServices) return nullptr;
  void *interface = nullptr;
  EFI_GUID guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  if (EFI_ERROR(gFirmware.BootServices->HandleProtocol(handle, &guid, &interface))) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(interface);
}

EFI_DEVICE_PATH_PROTOCOL *JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL *first, const EFI_DEVICE_PATH_PROTOCOL *second) {
  if (!first) return CopyDevicePath(second);
  if (!second) return CopyDevicePath(first);
  UINTN first_end = 0, first_size = 0, second_end = 0, second_size = 0;
  if (!FindEnd(first, kDevicePathNoLimit, &first_end, &first_size)) return nullptr;
  if (!FindEnd(second, kDevicePathNoLimit, &second_end, &second_size)) return nullptr;
  // The first path's end node is left out: with first_end 12 and second_size 20 the block has 32
  // bytes, all filled by the two copies.
  UINT8 *joined = static_cast<UINT8 *>(AllocatePoolUntracked(first_end + second_size));
  if (!joined) return nullptr;
  CopyMemory(joined, first, first_end);
  CopyMemory(joined + first_end, second, second_size);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(joined);
}

EFI_DEVICE_PATH_PROTOCOL *AddDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_DEVICE_PATH_PROTOCOL *node) {
  if (!node) return CopyDevicePath(path);
  UINTN length = DevicePathNodeLength(node);
  if (length < kHeaderSize) return nullptr;
  // JoinDevicePaths finds sizes by the end node, so the lone node first gets one in a temporary
  // block.
  UINT8 *single = static_cast<UINT8 *>(AllocatePoolUntracked(length + kHeaderSize));
  if (!single) return nullptr;
  CopyMemory(single, node, length);
  WriteEndNode(single + length, END_DEVICE_PATH_TYPE);
  EFI_DEVICE_PATH_PROTOCOL *joined = JoinDevicePaths(path, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(single));
  FreePoolIfAny(single);
  return joined;
}

EFI_DEVICE_PATH_PROTOCOL *MakeFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *path, const CHAR16 *name) {
  if (!name) return nullptr;
  UINTN name_size = WideSize(name);
  // Checked before adding, so that the node's length stays within its 16-bit field.
  if (name_size > kMaxNodeLength - SIZE_OF_FILEPATH_DEVICE_PATH) return nullptr;
  // A name of 5 characters takes 12 bytes with its NUL, which makes the node 16 bytes long and its
  // block 20.
  UINTN length = SIZE_OF_FILEPATH_DEVICE_PATH + name_size;
  UINT8 *file = static_cast<UINT8 *>(AllocatePoolUntracked(length + kHeaderSize));
  if (!file) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(file);
  node->Type = MEDIA_DEVICE_PATH;
  node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(node, length);
  CopyMemory(file + SIZE_OF_FILEPATH_DEVICE_PATH, name, name_size);
  WriteEndNode(file + length, END_DEVICE_PATH_TYPE);
  // Without a path the new block is itself the result and passes to the caller.
  if (!path) return node;
  EFI_DEVICE_PATH_PROTOCOL *joined = JoinDevicePaths(path, node);
  FreePoolIfAny(file);
  return joined;
}

// Unlike the C library's realloc, a failure here loses the old contents, so the caller must
// replace its pointer with the result in every case.
void *ResizePool(void *block, UINTN old_size, UINTN new_size) {
  void *resized = new_size ? AllocateZeroPool(new_size) : nullptr;
  if (block) {
    if (resized) CopyMemory(resized, block, old_size < new_size ? old_size : new_size);
    FreePoolIfAny(block);
  }
  return resized;
}
