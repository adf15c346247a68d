#include "unlock/partition_lookup.h"

#include "efi/block_io.h"
#include "efi/sas_device_path.h"
#include "lib/device_path_utils.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"

namespace {

// Byte offsets within the packed hard-drive node: header 4, partition number 4, start 8, size 8
// and signature 16 add up to 40 for the format byte, with the signature type right after it.
constexpr UINTN kHardDriveFormatOffset = 40;
constexpr UINTN kHardDriveSignatureTypeOffset = 41;
constexpr UINT8 kPartitionFormatGpt = 2;
constexpr UINT8 kSignatureTypeGuid = 2;
// Paths from firmware end with their end node; a longer walk means a damaged path.
constexpr UINTN kMaxNodes = 64;

bool IsGptHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(node);
  return node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP &&
         DevicePathNodeLength(node) >= sizeof(HARDDRIVE_DEVICE_PATH) &&
         bytes[kHardDriveFormatOffset] == kPartitionFormatGpt &&
         bytes[kHardDriveSignatureTypeOffset] == kSignatureTypeGuid;
}

// The number follows the 4-byte node header. Nodes are packed and may be unaligned, hence the
// copy. Call this only on a node that IsGptHardDriveNode accepted, which also checks the length.
UINT32 HardDrivePartitionNumber(const EFI_DEVICE_PATH_PROTOCOL *node) {
  UINT32 number;
  __builtin_memcpy(&number, reinterpret_cast<const UINT8 *>(node) + 4, sizeof(number));
  return number;
}

// Nodes before the end node; 0 for a malformed path.
UINTN CountNodes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  UINTN count = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; !IsEndOfDevicePath(node); node = NextDevicePathNode(node)) {
    // A length below the 4-byte header, such as 0, would stop the walk from advancing properly. A
    // path of 64 nodes is still counted; the 65th makes the result 0, the same as for an empty
    // path.
    if (DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) || ++count > kMaxNodes) return 0;
  }
  return count;
}

// The length is checked before the vendor GUID at byte 4 is read, so a shorter vendor node is
// never read past its end.
bool IsSasNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  if (node->Type != MESSAGING_DEVICE_PATH || node->SubType != MSG_VENDOR_DP ||
      DevicePathNodeLength(node) < sizeof(SAS_DEVICE_PATH))
    return false;
  EFI_GUID guid;
  __builtin_memcpy(&guid, reinterpret_cast<const UINT8 *>(node) + 4, sizeof(guid));
  return GuidEqual(&guid, &EFI_SAS_DEVICE_PATH_GUID);
}

// The same controller seen twice: a SAS node may differ in its topology and reserved fields.
bool SameNode(const EFI_DEVICE_PATH_PROTOCOL *a, const EFI_DEVICE_PATH_PROTOCOL *b) {
  UINT16 length = DevicePathNodeLength(a);
  if (length != DevicePathNodeLength(b)) return false;
  if (IsSasNode(a) && IsSasNode(b)) {
    SAS_DEVICE_PATH sa, sb;
    __builtin_memcpy(&sa, a, sizeof(sa));
    __builtin_memcpy(&sb, b, sizeof(sb));
    return sa.SasAddress == sb.SasAddress && sa.Lun == sb.Lun && sa.RelativeTargetPort == sb.RelativeTargetPort;
  }
  return CompareMemory(a, b, length) == 0;
}

bool IsWantedPartition(const EFI_DEVICE_PATH_PROTOCOL *boot_path, UINTN boot_nodes,
                       const EFI_DEVICE_PATH_PROTOCOL *candidate, UINT32 number) {
  if (CountNodes(candidate) != boot_nodes) return false;
  const EFI_DEVICE_PATH_PROTOCOL *a = boot_path;
  const EFI_DEVICE_PATH_PROTOCOL *b = candidate;
  // Stops one node early: with 5 boot nodes, nodes 0 to 3 are compared and b is left on the fifth.
  // The boot path's own last node is not compared, so the boot partition itself matches when its
  // number is asked for.
  for (UINTN i = 0; i + 1 < boot_nodes; i++) {
    if (!SameNode(a, b)) return false;
    a = NextDevicePathNode(a);
    b = NextDevicePathNode(b);
  }
  return IsGptHardDriveNode(b) && HardDrivePartitionNumber(b) == number;
}

}  // namespace

EFI_STATUS GetGptPartitionNumber(const EFI_DEVICE_PATH_PROTOCOL *path, UINT32 *number) {
  if (!path || !number) return EFI_INVALID_PARAMETER;
  UINTN walked = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; !IsEndOfDevicePath(node); node = NextDevicePathNode(node)) {
    if (DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) || ++walked > kMaxNodes) break;
    if (IsGptHardDriveNode(node)) {
      *number = HardDrivePartitionNumber(node);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FindPartitionHandle(const EFI_DEVICE_PATH_PROTOCOL *boot_path, UINT32 number, EFI_HANDLE *handle) {
  if (!boot_path || !handle) return EFI_INVALID_PARAMETER;
  UINTN boot_nodes = CountNodes(boot_path);
  if (boot_nodes == 0) return EFI_NOT_FOUND;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count,
                                                       &handles)))
    return EFI_NOT_FOUND;
  EFI_STATUS status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; i++) {
    EFI_DEVICE_PATH_PROTOCOL *path = HandleDevicePath(handles[i]);
    if (path && IsWantedPartition(boot_path, boot_nodes, path, number)) {
      *handle = handles[i];
      status = EFI_SUCCESS;
      break;
    }
  }
  gFirmware.BootServices->FreePool(handles);
  return status;
}
