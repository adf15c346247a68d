// Finding the sleep image: "boot-image" names the partition's device path and, in its file-path node, the
// image's byte offset on it and the volume whose key masks the image key.
#include "graphics/graphics_connect.h"
#include "hibernate/hibernate_state.h"
#include "lib/device_path_utils.h"
#include "lib/firmware_services.h"
#include "lib/plist.h"
#include "platform/settings.h"

namespace {

constexpr UINTN kUuidTextLength = 36;
constexpr UINTN kMaxOffsetDigits = 16;
// Room for the offset, ":" and a UUID, with slack for text we will refuse anyway.
constexpr UINTN kMaxPathText = 64;

// The NUL also gives -1, so loops over digits stop at the end of the text.
int HexValue(CHAR8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects the 8-4-4-4-12 grouping. A short text fails at its NUL, which is neither a dash nor a
// digit, so nothing behind it is read; the last test refuses text that goes on after 36
// characters.
bool StrictUuidText(const CHAR8 *text) {
  for (UINTN i = 0; i < kUuidTextLength; i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : HexValue(text[i]) < 0) return false;
  }
  return text[kUuidTextLength] == 0;
}

// The first media file-path node within the path's size, or null.
const EFI_DEVICE_PATH_PROTOCOL *FindFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN size) {
  const UINT8 *at = reinterpret_cast<const UINT8 *>(path);
  const UINT8 *end = at + size;
  while (at < end) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(at);
    // The fit is tested first because the type, the text and the step to the next node all depend
    // on the node lying within the block.
    if (!DevicePathNodeWithin(node, static_cast<UINTN>(end - at)) || IsEndOfDevicePath(node)) return nullptr;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) return node;
    at += DevicePathNodeLength(node);
  }
  return nullptr;
}

// The node's UTF-16 text as 8-bit characters, cut at its NUL or at the end of the node.
void FilePathText(const EFI_DEVICE_PATH_PROTOCOL *node, CHAR8 *text, UINTN capacity) {
  const UINT8 *chars = reinterpret_cast<const UINT8 *>(node) + SIZE_OF_FILEPATH_DEVICE_PATH;
  // The node's length includes its header, so only the rest is text, at two bytes a character.
  const UINTN units = (DevicePathNodeLength(node) - SIZE_OF_FILEPATH_DEVICE_PATH) / 2;
  UINTN n = 0;
  for (; n < units && n + 1 < capacity; n++) {
    // Put together from single bytes, low byte first, because the text may lie at an odd address.
    const UINT16 unit = static_cast<UINT16>(chars[2 * n] | chars[2 * n + 1] << 8);
    if (unit == 0) break;
    // Cutting a character to its low byte could forge a digit: U+0131 would turn into '1'. A '?'
    // fits neither the offset nor a UUID.
    text[n] = unit < 0x80 ? static_cast<CHAR8>(unit) : '?';
  }
  text[n] = 0;
}

EFI_STATUS FindBlockDevice(EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *handle) {
  EFI_DEVICE_PATH_PROTOCOL *remaining = path;
  return gFirmware.BootServices->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, handle);
}

}  // namespace

bool ParseBootImageText(const CHAR8 *text, UINT64 *offset, bool *has_uuid, UINT8 uuid[16]) {
  if (!text || !offset || !has_uuid || !uuid) return false;
  UINT64 value = 0;
  UINTN digits = 0;
  for (; HexValue(text[digits]) >= 0; digits++) {
    // Sixteen digits fill the 64 bits, so a seventeenth would push the first one out. Shorter text
    // builds up digit by digit: "1f0" gives 0x1, 0x1f, then 0x1f0 (496).
    if (digits == kMaxOffsetDigits) return false;
    value = value << 4 | static_cast<UINT64>(HexValue(text[digits]));
  }
  // The outputs are written only past this point. Whatever follows the digits cannot make the
  // parse fail; it only decides whether there is a UUID.
  if (digits == 0) return false;
  *offset = value;
  *has_uuid = text[digits] == ':' && StrictUuidText(text + digits + 1) && ParseUuidText(text + digits + 1, uuid);
  return true;
}

EFI_STATUS LocateBootImage(BootImageLocation *location) {
  if (!location) return EFI_INVALID_PARAMETER;
  *location = {};
  EFI_RUNTIME_SERVICES *rt = gFirmware.RuntimeServices;
  UINTN size = 0;
  if (rt->GetVariable(kHibernateBootImageName, &kOrvelBootVariableGuid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL ||
      size == 0)
    return EFI_ABORTED;
  void *block = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->AllocatePool(EfiLoaderData, size, &block)) || !block) return EFI_ABORTED;
  auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(block);
  UINTN read = size;
  if (EFI_ERROR(rt->GetVariable(kHibernateBootImageName, &kOrvelBootVariableGuid, nullptr, &read, path)) || read != size ||
      GetDevicePathSizeWithin(path, size) == 0) {
    gFirmware.BootServices->FreePool(block);
    return EFI_ABORTED;
  }

  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = FindBlockDevice(path, &handle);
  if (EFI_ERROR(status)) {
    // The firmware may have left the disk's drivers unconnected for a fast start.
    ConnectGraphics(true, true);
    gHibernate.ConnectedAll = true;
    status = FindBlockDevice(path, &handle);
  }
  if (!EFI_ERROR(status))
    status = gFirmware.BootServices->HandleProtocol(handle, &EFI_DISK_IO_PROTOCOL_GUID,
                                                    reinterpret_cast<void **>(&location->DiskIo));
  if (!EFI_ERROR(status))
    status = gFirmware.BootServices->HandleProtocol(handle, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                    reinterpret_cast<void **>(&location->BlockIo));
  const EFI_DEVICE_PATH_PROTOCOL *node = EFI_ERROR(status) ? nullptr : FindFilePathNode(path, size);
  if (!EFI_ERROR(status) && !node) status = EFI_NOT_FOUND;
  if (!EFI_ERROR(status)) {
    CHAR8 text[kMaxPathText];
    FilePathText(node, text, sizeof text);
    if (!ParseBootImageText(text, &location->Offset, &location->HasVolumeUuid, location->VolumeUuid)) location->Offset = 0;
  }
  if (EFI_ERROR(status) || !location->DiskIo || !location->BlockIo || !location->BlockIo->Media) {
    gFirmware.BootServices->FreePool(block);
    *location = {};
    return EFI_ERROR(status) ? status : EFI_UNSUPPORTED;
  }
  location->DevicePath = path;
  return EFI_SUCCESS;
}
