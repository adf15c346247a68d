// Device-path helpers of the firmware core: bounded walking, file-path nodes and a short text for the log.
#include <stdio.h>
#include <string.h>

#include "sim/firmware_state.h"

namespace simfw::internal {

// Returns the path's length in bytes including its end node, or 0 for a null path, a node shorter
// than its header or one that runs past the limit. The offset never passes the limit, so limit -
// offset cannot wrap around.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path, size_t limit) {
  if (!path) return 0;
  const uint8_t *at = reinterpret_cast<const uint8_t *>(path);
  size_t offset = 0;
  for (;;) {
    if (limit - offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(at + offset);
    size_t length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > limit - offset) return 0;
    offset += length;
    if (IsDevicePathEnd(node)) return offset;
  }
}

// Measures up to the first end-type node and leaves that node out. An instance can therefore be 0
// bytes long, which is why failure is SIZE_MAX here and not 0 as in DevicePathSize.
size_t DevicePathInstanceBytes(const EFI_DEVICE_PATH_PROTOCOL *path, size_t limit) {
  if (!path) return SIZE_MAX;
  const uint8_t *at = reinterpret_cast<const uint8_t *>(path);
  size_t offset = 0;
  for (;;) {
    if (limit - offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return SIZE_MAX;
    auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(at + offset);
    size_t length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > limit - offset) return SIZE_MAX;
    if (IsDevicePathEndType(node)) return offset;
    offset += length;
  }
}

namespace {

// The name a file-path node holds, up to its NUL or its end.
std::u16string NodeFileName(const uint8_t *node, size_t length) {
  std::u16string part;
  // Starts after the 4-byte node header. Testing i + 1 drops an odd last byte: a node of length 7
  // yields one character, from bytes 4 and 5.
  for (size_t i = 4; i + 1 < length; i += 2) {
    char16_t c = static_cast<char16_t>(node[i] | (node[i + 1] << 8));
    if (!c) break;
    part += c;
  }
  return part;
}

}  // namespace

std::vector<uint8_t> FilePathNode(const std::u16string &path) {
  // Header, characters and NUL: "ab" gives 4 + 3 * 2 = 10 bytes. The vector starts zeroed, so the
  // NUL is in place without being copied.
  size_t length = 4 + (path.size() + 1) * 2;
  std::vector<uint8_t> node(length, 0);
  node[0] = MEDIA_DEVICE_PATH;
  node[1] = MEDIA_FILEPATH_DP;
  node[2] = static_cast<uint8_t>(length);
  node[3] = static_cast<uint8_t>(length >> 8);
  memcpy(node.data() + 4, path.data(), path.size() * 2);
  return node;
}

std::vector<uint8_t> EndNode() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

// Joins the file-path nodes and skips other kinds, so "\EFI" followed by "boot.efi" gives
// "\EFI\boot.efi". A malformed path gives the same empty text as one without file nodes.
std::u16string FilePathText(const EFI_DEVICE_PATH_PROTOCOL *path) {
  std::u16string text;
  // Checks the whole path first, so the loop below can step by node length without bounds checks
  // of its own.
  size_t size = DevicePathSize(path);
  if (!size) return text;
  const uint8_t *at = reinterpret_cast<const uint8_t *>(path);
  for (size_t offset = 0; offset < size;) {
    auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(at + offset);
    size_t length = DevicePathNodeLength(node);
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
      std::u16string part = NodeFileName(at + offset, length);
      // Consecutive nodes are joined with one separator.
      if (!text.empty() && text.back() != u'\\' && !part.empty() && part.front() != u'\\') text += u'\\';
      text += part;
    }
    offset += length;
  }
  return text;
}

std::string DevicePathSummary(const EFI_DEVICE_PATH_PROTOCOL *path) {
  size_t size = DevicePathSize(path);
  if (!size) return "<malformed path>";
  std::string text;
  const uint8_t *at = reinterpret_cast<const uint8_t *>(path);
  char part[32];
  for (size_t offset = 0; offset < size;) {
    auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(at + offset);
    if (IsDevicePathEnd(node)) break;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
      text += "/File(" + Utf16ToUtf8(NodeFileName(at + offset, DevicePathNodeLength(node))) + ")";
    } else {
      // Other nodes show as type and subtype in decimal. Both are single bytes, so the longest
      // text is "/255.255", well within the buffer.
      snprintf(part, sizeof part, "/%u.%u", node->Type, node->SubType);
      text += part;
    }
    offset += DevicePathNodeLength(node);
  }
  // A path that holds just its end node leaves the text empty and is shown as "/".
  return text.empty() ? "/" : text;
}

}  // namespace simfw::internal
