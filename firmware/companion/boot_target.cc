#include "companion/boot_target.h"

#include "efi/loaded_image.h"
#include "efi/simple_file_system.h"

namespace {

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {  // without the end node
  const EFI_DEVICE_PATH_PROTOCOL *node = path;
  while (!IsDevicePathEndType(node)) node = NextDevicePathNode(node);
  return reinterpret_cast<const UINT8 *>(node) - reinterpret_cast<const UINT8 *>(path);
}

// The hard-drive node that ends a partition's path, or null; *prefix gets the bytes before it.
const HARDDRIVE_DEVICE_PATH *PartitionNode(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN *prefix) {
  const EFI_DEVICE_PATH_PROTOCOL *node = path;
  const EFI_DEVICE_PATH_PROTOCOL *found = nullptr;
  for (; !IsDevicePathEndType(node); node = NextDevicePathNode(node)) {
    if (DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP &&
        DevicePathNodeLength(node) >= sizeof(HARDDRIVE_DEVICE_PATH) && IsDevicePathEndType(NextDevicePathNode(node)))
      found = node;
  }
  if (!found) return nullptr;
  *prefix = reinterpret_cast<const UINT8 *>(found) - reinterpret_cast<const UINT8 *>(path);
  return reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(found);
}

bool VolumeHasFile(EFI_SYSTEM_TABLE *st, EFI_HANDLE volume, const CHAR16 *path) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  if (EFI_ERROR(st->BootServices->HandleProtocol(volume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&fs))))
    return false;
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root))) return false;
  bool found = !EFI_ERROR(root->Open(root, &file, path, EFI_FILE_MODE_READ, 0));
  if (found) file->Close(file);
  root->Close(root);
  return found;
}

UINTN StringBytes(const CHAR16 *s) {
  UINTN n = 0;
  while (s[n]) n++;
  return (n + 1) * sizeof(CHAR16);
}

}  // namespace

EFI_STATUS FindBootTarget(EFI_HANDLE companion_image, EFI_SYSTEM_TABLE *st, UINT32 partition, const CHAR16 *path,
                          BootTarget *target) {
  EFI_BOOT_SERVICES *bs = st->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *esp_path = nullptr;
  EFI_STATUS status = bs->HandleProtocol(companion_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&self));
  if (EFI_ERROR(status)) return status;
  status = bs->HandleProtocol(self->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&esp_path));
  if (EFI_ERROR(status)) return status;
  UINTN disk_prefix = 0;
  const HARDDRIVE_DEVICE_PATH *esp = PartitionNode(esp_path, &disk_prefix);
  if (!esp) return EFI_NOT_FOUND;

  UINTN count = 0;
  EFI_HANDLE *volumes = nullptr;
  status = bs->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &count, &volumes);
  if (EFI_ERROR(status)) return status;

  // The first volume after the ESP on the same disk that holds the loader.
  EFI_HANDLE best = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *best_path = nullptr;
  UINT32 best_number = 0;
  for (UINTN i = 0; i < count; i++) {
    EFI_DEVICE_PATH_PROTOCOL *volume_path = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(volumes[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&volume_path))))
      continue;
    UINTN prefix = 0;
    const HARDDRIVE_DEVICE_PATH *part = PartitionNode(volume_path, &prefix);
    if (!part || prefix != disk_prefix || __builtin_memcmp(volume_path, esp_path, prefix) != 0) continue;
    if (partition ? part->PartitionNumber != partition : part->PartitionNumber <= esp->PartitionNumber) continue;
    if (best && part->PartitionNumber >= best_number) continue;
    if (!VolumeHasFile(st, volumes[i], path)) continue;
    best = volumes[i];
    best_path = volume_path;
    best_number = part->PartitionNumber;
  }
  bs->FreePool(volumes);
  if (!best) return EFI_NOT_FOUND;

  target->Volume = best;
  return AppendFilePath(st, best_path, path, &target->ImagePath);
}

EFI_STATUS AppendFilePath(EFI_SYSTEM_TABLE *st, const EFI_DEVICE_PATH_PROTOCOL *volume_path, const CHAR16 *file,
                          EFI_DEVICE_PATH_PROTOCOL **out) {
  UINTN head = DevicePathSize(volume_path);
  UINTN name = StringBytes(file);
  UINTN node = SIZE_OF_FILEPATH_DEVICE_PATH + name;
  UINT8 *buffer = nullptr;
  EFI_STATUS status = st->BootServices->AllocatePool(EfiLoaderData, head + node + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                                                     reinterpret_cast<void **>(&buffer));
  if (EFI_ERROR(status)) return status;
  __builtin_memcpy(buffer, volume_path, head);
  EFI_DEVICE_PATH_PROTOCOL *file_node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(buffer + head);
  file_node->Type = MEDIA_DEVICE_PATH;
  file_node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(file_node, node);
  __builtin_memcpy(buffer + head + SIZE_OF_FILEPATH_DEVICE_PATH, file, name);
  EFI_DEVICE_PATH_PROTOCOL *end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(buffer + head + node);
  end->Type = END_DEVICE_PATH_TYPE;
  end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(end, sizeof(EFI_DEVICE_PATH_PROTOCOL));
  *out = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(buffer);
  return EFI_SUCCESS;
}
