/*
 * Recognises a boot from an image held in memory by walking a device path for two nodes: a
 * memory-map node whose start address locates a one-page extent table, and a vendor node that
 * carries the image size. The page counts only when its signatures, version and extent count all
 * check out. The extents and the size then become two properties of the given tree node. Nothing
 * is added before every check has passed.
 */
#include "handoff/ram_disk_extents.h"

#include "lib/device_path_utils.h"
#include "lib/memory_utils.h"
#include "platform/settings.h"

namespace {

constexpr CHAR8 kExtentSignature[8] = {'R', 'A', 'M', 'D', 'X', 'T', 'N', 'T'};

UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return static_cast<UINT16>(node->Length[0] | (node->Length[1] << 8));
}

// The extent count of a valid page, else 0.
UINT32 ExtentCount(const UINT8 *page) {
  // The second copy of the signature fills the last 8 bytes of the page (4088 + 8 = 4096), so a
  // page whose tail was overwritten is refused.
  if (CompareMemory(page, kExtentSignature, sizeof kExtentSignature) != 0 ||
      CompareMemory(page + kRamDiskTrailerOffset, kExtentSignature, sizeof kExtentSignature) != 0)
    return 0;
  UINT32 version, count;
  __builtin_memcpy(&version, page + 8, sizeof version);
  __builtin_memcpy(&count, page + 12, sizeof count);
  // The upper limit keeps the list clear of the trailing signature: 16 + 254 * 16 = 4080, below
  // 4088. A count of 0 must fail here because 0 is also the answer for an invalid page.
  if (version != kRamDiskExtentVersion || count < 1 || count > kRamDiskMaxExtents) return 0;
  return count;
}

}  // namespace

bool AddRamDiskExtents(DTNode *chosen, const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (!chosen || !path) return false;
  const UINT8 *memory_node = nullptr;
  const UINT8 *vendor_node = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; !IsEndOfDevicePath(node);) {
    const UINT16 length = NodeLength(node);
    // A zero length would keep the walk on this node for ever. Leaving the loop still ends in
    // false, as the vendor node has not been seen yet.
    if (length == 0) break;
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    const UINT8 *bytes = reinterpret_cast<const UINT8 *>(node);
    if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_MEMMAP_DP && length >= sizeof(MEMMAP_DEVICE_PATH))
      memory_node = bytes;
    if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_VENDOR_DP && length >= sizeof(VENDOR_DEVICE_PATH)) {
      // Nodes are packed back to back and may be misaligned, hence the byte copies here and below.
      EFI_GUID guid;
      __builtin_memcpy(&guid, bytes + offsetof(VENDOR_DEVICE_PATH, Guid), sizeof guid);
      if (GuidEqual(&guid, &kOrvelRamDiskDevicePathGuid)) {
        vendor_node = bytes;
        break;
      }
    }
    node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + length);
  }
  if (!memory_node || !vendor_node) return false;
  // The vendor node carries the image size right after its GUID.
  if (NodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(vendor_node)) < sizeof(VENDOR_DEVICE_PATH) + sizeof(UINT64))
    return false;
  UINT64 start, end, size;
  __builtin_memcpy(&start, memory_node + offsetof(MEMMAP_DEVICE_PATH, StartingAddress), sizeof start);
  __builtin_memcpy(&end, memory_node + offsetof(MEMMAP_DEVICE_PATH, EndingAddress), sizeof end);
  __builtin_memcpy(&size, vendor_node + sizeof(VENDOR_DEVICE_PATH), sizeof size);
  // [start, end] is inclusive: the page must fit in it.
  if (end < start || end - start < kRamDiskExtentPageSize - 1 || size == 0) return false;
  const UINT8 *page = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(start));
  const UINT32 count = ExtentCount(page);
  if (!count) return false;
  if (!DTAddProperty(chosen, "boot-ramdmg-extents", count * kRamDiskExtentSize, page + kRamDiskExtentsOffset, false))
    return false;
  // The size is a local variable, so this property must hold a copy, while the extents stay in
  // their page.
  return DTAddProperty(chosen, "boot-ramdmg-size", sizeof size, &size, true) != nullptr;
}
