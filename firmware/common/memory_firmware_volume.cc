#include "common/memory_firmware_volume.h"

#include "efi/device_path.h"

namespace {

MemoryFirmwareFile gFiles[kMemoryVolumeMaxFiles];
UINTN gFileCount;
EFI_BOOT_SERVICES *gVolumeBs;
EFI_FIRMWARE_VOLUME_PROTOCOL gVolume;
EFI_FIRMWARE_VOLUME2_PROTOCOL gVolume2;
UINT8 gDispatchMarker;

// The volume's device path, Fv(name), so that the firmware's LoadImage finds it from a path to one of its
// files (Fv(name)/FvFile(file)).
struct VolumePath {
  EFI_DEVICE_PATH_PROTOCOL Node;
  EFI_GUID Name;
  EFI_DEVICE_PATH_PROTOCOL End;
} __attribute__((packed));
constexpr EFI_GUID kVolumeName = {0x5645'4C4D, 0x4D46, 0x5601, {0x8A, 0x31, 0x6D, 0x65, 0x6D, 0x66, 0x76, 0x31}};
VolumePath gVolumePath = {{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0}},
                          kVolumeName,
                          {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// A file that is a PE image ("MZ") is also its PE32 section, which the firmware's LoadImage asks for.
bool IsImage(const MemoryFirmwareFile *file) {
  return file->Length >= 2 && file->Bytes[0] == 'M' && file->Bytes[1] == 'Z';
}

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
  if (!file || instance != 0 || !(section == EFI_SECTION_RAW || (section == EFI_SECTION_PE32 && IsImage(file))))
    return EFI_NOT_FOUND;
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

// The PI volume's reads are the same reads.
EFI_STATUS EFIAPI ReadFile2(EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *name, VOID **buffer, UINTN *size,
                            EFI_FV_FILETYPE *type, EFI_FV_FILE_ATTRIBUTES *attributes, UINT32 *authentication) {
  return self ? ReadFile(&gVolume, name, buffer, size, type, attributes, authentication) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI ReadSection2(EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *name, EFI_SECTION_TYPE section,
                               UINTN instance, VOID **buffer, UINTN *size, UINT32 *authentication) {
  return self ? ReadSection(&gVolume, name, section, instance, buffer, size, authentication) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI GetNextFile2(EFI_FIRMWARE_VOLUME2_PROTOCOL *self, VOID *key, EFI_FV_FILETYPE *type, EFI_GUID *name,
                               EFI_FV_FILE_ATTRIBUTES *attributes, UINTN *size) {
  return self ? GetNextFile(&gVolume, key, type, name, attributes, size) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI GetAttributes2(EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT64 *attributes) {
  if (!attributes) return EFI_INVALID_PARAMETER;
  *attributes = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Unsupported2(EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT64 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI WriteFile2(EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, UINT32, VOID *) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI GetInfo2(EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetInfo2(EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *) { return EFI_UNSUPPORTED; }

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
  gVolume2 = {GetAttributes2, Unsupported2, ReadFile2, ReadSection2, WriteFile2, GetNextFile2, sizeof(UINTN), nullptr,
              GetInfo2, SetInfo2};
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->InstallProtocolInterface(&handle, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gVolume);
  if (EFI_ERROR(status)) return status;
  status = bs->InstallProtocolInterface(&handle, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gVolume2);
  if (!EFI_ERROR(status))
    status = bs->InstallProtocolInterface(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gVolumePath);
  if (EFI_ERROR(status)) return status;
  return bs->InstallProtocolInterface(&handle, &EFI_FIRMWARE_VOLUME_DISPATCH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gDispatchMarker);
}
