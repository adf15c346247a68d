// A generic text: every node prints as its type and subtype. Walks stop at a node too short to hold its own
// header, and the text is capped like the full one.
#include "lib/device_path_text.h"

#include "lib/format_unicode.h"
#include "lib/memory_utils.h"
#include "lib/pool.h"

namespace {

constexpr UINTN kTextCapBytes = 960;

}  // namespace

CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *path) {
  CHAR16 text[kTextCapBytes / sizeof(CHAR16)];
  UINTN length = 0;
  text[0] = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; node && !IsDevicePathEnd(node);
       node = NextDevicePathNode(node)) {
    if (DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    CHAR16 piece[32];
    bool instance_end = node->Type == END_DEVICE_PATH_TYPE;
    if (instance_end)
      UnicodeSPrint(piece, sizeof(piece), u",");
    else
      UnicodeSPrint(piece, sizeof(piece), u"%sNode(%x,%x)", length ? u"/" : u"", static_cast<UINT64>(node->Type),
                    static_cast<UINT64>(node->SubType));
    UINTN piece_length = 0;
    while (piece[piece_length]) piece_length++;
    if ((length + piece_length + 1) * sizeof(CHAR16) >= kTextCapBytes) continue;  // dropped, a shorter one may fit
    CopyMemory(text + length, piece, (piece_length + 1) * sizeof(CHAR16));
    length += piece_length;
  }
  return static_cast<CHAR16 *>(AllocateCopyPool((length + 1) * sizeof(CHAR16), text));
}
