/*
 * Publishes in-memory files as a firmware volume that code under test can list and read by GUID.
 * InstallFirmwareVolume builds a record holding the protocol table, a copy of the files and a
 * device path, and installs pointers into that record on a new handle. The protocol functions get
 * the protocol pointer back and cast it to the record to reach the files. Volumes are read-only
 * through the protocol. Read calls follow one buffer rule: a null buffer pointer value asks for a
 * pool allocation, and a buffer that is too small gets a truncated copy and the full size.
 */
#include "sim/firmware_volume.h"

#include <cstring>
#include <memory>

#include "efi/device_path.h"
#include "sim/simfw.h"

namespace simfw {
namespace {

struct Volume {
  // Must stay the first member, because Find and GetNextFile cast the protocol pointer straight to
  // Volume.
  EFI_FIRMWARE_VOLUME_PROTOCOL protocol;  // first: the protocol pointer is the record's
  std::vector<FirmwareFile> files;
  std::vector<uint8_t> device_path;
  // Only its address is used, as the interface pointer of the dispatch protocol.
  uint8_t dispatch_marker = 0;
};

// Owns the installed records. They are held by pointer so that their addresses, which the
// installed protocols use, stay the same when the vector grows.
std::vector<std::unique_ptr<Volume>> gVolumes;

// Returns the first file with the name, so a duplicate GUID later in the list is not reached. The
// pointer goes into the volume's own list.
const FirmwareFile *Find(EFI_FIRMWARE_VOLUME_PROTOCOL *self, const EFI_GUID *name) {
  for (const FirmwareFile &f : reinterpret_cast<Volume *>(self)->files)
    if (EfiGuidEqual(f.name, *name)) return &f;
  return nullptr;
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
  const FirmwareFile *file = Find(self, name);
  LogCall("FirmwareVolume.ReadFile", {reinterpret_cast<uint64_t>(buffer)}, file ? EFI_SUCCESS : EFI_NOT_FOUND, GuidText(*name));
  if (!file) return EFI_NOT_FOUND;
  *type = file->type;
  *attributes = 0;
  *authentication = 0;
  // Without a buffer argument this is a query for the type and size only.
  if (!buffer) {
    *size = file->bytes.size();
    return EFI_SUCCESS;
  }
  // The buffer comes from the pool and becomes the caller's to free. The incoming *size is ignored
  // in this case.
  if (!*buffer) {
    if (BootServices()->AllocatePool(EfiBootServicesData, file->bytes.size(), buffer) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  } else if (*size < file->bytes.size()) {
    // Fills what fits, then reports the full size. With a 100-byte file and a 40-byte buffer, 40
    // bytes are copied and *size becomes 100.
    std::memcpy(*buffer, file->bytes.data(), *size);
    *size = file->bytes.size();
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  std::memcpy(*buffer, file->bytes.data(), file->bytes.size());
  *size = file->bytes.size();
  return EFI_SUCCESS;
}

// A file's bytes are its one raw section (pictures and tables the firmware keeps).
EFI_STATUS EFIAPI ReadSection(EFI_FIRMWARE_VOLUME_PROTOCOL *self, const EFI_GUID *name, EFI_SECTION_TYPE section,
                              UINTN instance, VOID **buffer, UINTN *size, UINT32 *authentication) {
  if (!self || !name || !buffer || !size || !authentication) return EFI_INVALID_PARAMETER;
  const FirmwareFile *file = Find(self, name);
  // Only section 0 of raw type exists, and applications have none, so they can be read only
  // through ReadFile.
  bool raw = file && section == EFI_SECTION_RAW && instance == 0 && file->type != EFI_FV_FILETYPE_APPLICATION;
  LogCall("FirmwareVolume.ReadSection", {section, instance}, raw ? EFI_SUCCESS : EFI_NOT_FOUND, GuidText(*name));
  if (!raw) return EFI_NOT_FOUND;
  *authentication = 0;
  if (!*buffer) {
    // An empty file still asks for one byte, so that the caller gets a real buffer to free.
    if (BootServices()->AllocatePool(EfiBootServicesData, file->bytes.size() ? file->bytes.size() : 1, buffer) != EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
  } else if (*size < file->bytes.size()) {
    std::memcpy(*buffer, file->bytes.data(), *size);
    *size = file->bytes.size();
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  std::memcpy(*buffer, file->bytes.data(), file->bytes.size());
  *size = file->bytes.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteFile(EFI_FIRMWARE_VOLUME_PROTOCOL *, UINT32, FRAMEWORK_EFI_FV_WRITE_POLICY, FRAMEWORK_EFI_FV_WRITE_FILE_DATA *) {
  return EFI_WRITE_PROTECTED;
}

// Walks the files with a key that holds the index of the next file to look at. The caller starts
// with a zeroed key and passes it back unchanged.
EFI_STATUS EFIAPI GetNextFile(EFI_FIRMWARE_VOLUME_PROTOCOL *self, VOID *key, EFI_FV_FILETYPE *type, EFI_GUID *name,
                              EFI_FV_FILE_ATTRIBUTES *attributes, UINTN *size) {
  if (!self || !key || !type || !name || !attributes || !size) return EFI_INVALID_PARAMETER;
  auto *volume = reinterpret_cast<Volume *>(self);
  UINTN index;
  // Copied bytewise, since the key is an untyped caller buffer that need not be aligned for UINTN.
  std::memcpy(&index, key, sizeof(index));
  for (; index < volume->files.size(); index++) {
    const FirmwareFile &f = volume->files[index];
    // Type 0 accepts any file. The type found is written back to *type, so a caller listing all
    // files must set it to 0 again before each call.
    if (*type != 0 && *type != f.type) continue;
    *type = f.type;
    *name = f.name;
    *attributes = 0;
    *size = f.bytes.size();
    // The stored key points past the file just returned. When nothing more matches, the key is
    // left as it was.
    index++;
    std::memcpy(key, &index, sizeof(index));
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_HANDLE InstallFirmwareVolume(const EFI_GUID &volume_name, const std::vector<FirmwareFile> &files, bool dispatched) {
  auto volume = std::make_unique<Volume>();
  // The size given after the functions is that of the key, which must match the UINTN GetNextFile
  // copies in and out.
  volume->protocol = {GetAttributes, SetAttributes, ReadFile, ReadSection, WriteFile, GetNextFile, sizeof(UINTN), nullptr};
  volume->files = files;
  MEDIA_FW_VOL_DEVICE_PATH node = {};
  node.Header.Type = MEDIA_DEVICE_PATH;
  node.Header.SubType = MEDIA_PIWG_FW_VOL_DP;
  SetDevicePathNodeLength(&node.Header, sizeof(node));
  node.FvName = volume_name;
  // The end node is just a header, with its length of 4 stored as low and high byte.
  EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  const uint8_t *n = reinterpret_cast<const uint8_t *>(&node);
  volume->device_path.assign(n, n + sizeof(node));
  const uint8_t *e = reinterpret_cast<const uint8_t *>(&end);
  volume->device_path.insert(volume->device_path.end(), e, e + sizeof(end));
  EFI_HANDLE handle = nullptr;
  // The handle starts null, so a new one is created. The path passed is the vector's own storage,
  // so it must not be resized from here on.
  EFI_STATUS status = BootServices()->InstallMultipleProtocolInterfaces(
      &handle, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &volume->protocol, &EFI_DEVICE_PATH_PROTOCOL_GUID,
      volume->device_path.data(), nullptr);
  if (status == EFI_SUCCESS && dispatched)
    status = BootServices()->InstallProtocolInterface(&handle, &EFI_FIRMWARE_VOLUME_DISPATCH_PROTOCOL_GUID,
                                                      EFI_NATIVE_INTERFACE, &volume->dispatch_marker);
  if (status != EFI_SUCCESS) return nullptr;
  gVolumes.push_back(std::move(volume));
  return handle;
}

}  // namespace simfw
