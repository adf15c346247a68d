#include "common/memory_firmware_volume.h"

namespace {

MemoryFirmwareFile gFiles[kMemoryVolumeMaxFiles];
UINTN gFileCount;
EFI_BOOT_SERVICES *gVolumeBs;
EFI_FIRMWARE_VOLUME_PROTOCOL gVolume;
UINT8 gDispatchMarker;

bool SameGuid(const EFI_GUID *a, const EFI_GUID *b) {
  const UINT8 *x = reinterpret_cast<const UINT8 *>(a);
  const UINT8 *y = reinterpret_cast<const UINT8 *>(b);
  for (int i = 0; i < 16; i++)
    if (x[i] != y[i]) return false;
  return true;
}

const MemoryFirmwareFile *Find(const EFI_GUID *name) {
  for (UINTN i = 0; i < gFileCount; i++)
    if (SameGuid(&gFiles[i].Name, name)) return &gFiles[i];
  return nullptr;
}

// Both reads share the buffer rule: no buffer asks for the size, a null *buffer gets a new pool.
EFI_STATUS CopyOut(const MemoryFirmwareFile *file, VOID **buffer, UINTN *size) {
  if (!buffer) {
    *size = file->Length;
    return EFI_SUCCESS;
  }
  if (!*buffer) {
    if (EFI_ERROR(gVolumeBs->AllocatePool(EfiBootServicesData, file->Length ? file->Length : 1, buffer)))
      return EFI_OUT_OF_RESOURCES;
  } else if (*size < file->Length) {
    __builtin_memcpy(*buffer, file->Bytes, *size);
    *size = file->Length;
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  __builtin_memcpy(*buffer, file->Bytes, file->Length);
  *size = file->Length;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL *, FRAMEWORK_EFI_FV_ATTRIBUTES *attributes) {
  if (!attributes) return EFI_INVALID_PARAMETER;
  *attributes = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL *, FRAMEWORK_EFI_FV_ATTRIBUTES *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI ReadFile(EFI_FIRMWARE_VOLUME_PROTOCOL *self, const EFI_GUID *name, VOID **buffer, UINTN *size,
                           EFI_FV_FILETYPE *type, EFI_FV_FILE_ATTRIBUTES *attributes, UINT32 *authentication) {
  if (!self || !name || !size || !type || !attributes || !authentication) return EFI_INVALID_PARAMETER;
  const MemoryFirmwareFile *file = Find(name);
  if (!file) return EFI_NOT_FOUND;
  *type = EFI_FV_FILETYPE_FREEFORM;
  *attributes = 0;
  *authentication = 0;
  return CopyOut(file, buffer, size);
}

EFI_STATUS EFIAPI ReadSection(EFI_FIRMWARE_VOLUME_PROTOCOL *self, const EFI_GUID *name, EFI_SECTION_TYPE section,
                              UINTN instance, VOID **buffer, UINTN *size, UINT32 *authentication) {
  if (!self || !name || !buffer || !size || !authentication) return EFI_INVALID_PARAMETER;
  const MemoryFirmwareFile *file = Find(name);
  if (!file || section != EFI_SECTION_RAW || instance != 0) return EFI_NOT_FOUND;
  *authentication = 0;
  return CopyOut(file, buffer, size);
}

EFI_STATUS EFIAPI WriteFile(EFI_FIRMWARE_VOLUME_PROTOCOL *, UINT32, FRAMEWORK_EFI_FV_WRITE_POLICY, FRAMEWORK_EFI_FV_WRITE_FILE_DATA *) {
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI GetNextFile(EFI_FIRMWARE_VOLUME_PROTOCOL *self, VOID *key, EFI_FV_FILETYPE *type, EFI_GUID *name,
                              EFI_FV_FILE_ATTRIBUTES *attributes, UINTN *size) {
  if (!self || !key || !type || !name || !attributes || !size) return EFI_INVALID_PARAMETER;
  UINTN *next = static_cast<UINTN *>(key);
  if (*type != EFI_FV_FILETYPE_ALL && *type != EFI_FV_FILETYPE_FREEFORM) return EFI_NOT_FOUND;
  if (*next >= gFileCount) return EFI_NOT_FOUND;
  const MemoryFirmwareFile &f = gFiles[(*next)++];
  *type = EFI_FV_FILETYPE_FREEFORM;
  *name = f.Name;
  *attributes = 0;
  *size = f.Length;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MemoryVolumeAddFile(const EFI_GUID *name, const UINT8 *bytes, UINTN length) {
  if (!name || (!bytes && length)) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < gFileCount; i++) {
    if (SameGuid(&gFiles[i].Name, name)) {
      gFiles[i].Bytes = bytes;
      gFiles[i].Length = length;
      return EFI_SUCCESS;
    }
  }
  if (gFileCount >= kMemoryVolumeMaxFiles) return EFI_OUT_OF_RESOURCES;
  gFiles[gFileCount++] = {*name, bytes, length};
  return EFI_SUCCESS;
}

EFI_STATUS InstallMemoryFirmwareVolume(EFI_BOOT_SERVICES *bs) {
  if (!bs) return EFI_INVALID_PARAMETER;
  if (!gFileCount) return EFI_NOT_FOUND;
  gVolumeBs = bs;
  gVolume.GetVolumeAttributes = GetAttributes;
  gVolume.SetVolumeAttributes = SetAttributes;
  gVolume.ReadFile = ReadFile;
  gVolume.ReadSection = ReadSection;
  gVolume.WriteFile = WriteFile;
  gVolume.GetNextFile = GetNextFile;
  gVolume.KeySize = sizeof(UINTN);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->InstallProtocolInterface(&handle, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gVolume);
  if (EFI_ERROR(status)) return status;
  return bs->InstallProtocolInterface(&handle, &EFI_FIRMWARE_VOLUME_DISPATCH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gDispatchMarker);
}
