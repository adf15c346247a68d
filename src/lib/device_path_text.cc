/*
 * Turns a device path into one UTF-16 string by walking an aligned copy of it node by node.
 * AppendDevicePathNodeText adds each node's pieces to a TextBuffer on the stack, which must be
 * initialized first and whose pool block is replaced by a larger one as pieces arrive. The
 * finished text is then copied into a block of exactly its size.
 */
#include "lib/device_path_text.h"

#include <stdarg.h>

#include "lib/device_path_nodes.h"
#include "lib/device_path_utils.h"
#include "lib/format_unicode.h"
#include "lib/memory_utils.h"
#include "lib/pool.h"
#include "lib/string_utils.h"

namespace {

// Room for any piece: a piece this long could never fit under the cap anyway.
constexpr UINTN kPieceBytes = 4096;

}  // namespace

void TextBufferInit(TextBuffer *buffer) {
  if (!buffer) return;
  buffer->Text = nullptr;
  buffer->Length = 0;
  buffer->CapBytes = kTextBufferCapBytes;
  buffer->OutOfMemory = false;
}

CHAR16 *TextBufferAppend(TextBuffer *buffer, const CHAR16 *format, ...) {
  if (!buffer || !format) return buffer ? buffer->Text : nullptr;
  if (buffer->OutOfMemory) return nullptr;
  CHAR16 *piece = static_cast<CHAR16 *>(AllocateZeroPool(kPieceBytes));
  if (!piece) return buffer->Text;
  va_list args;
  va_start(args, format);
  UnicodeFormat(piece, kPieceBytes, format, args);
  va_end(args);
  UINTN piece_length = WideLength(piece);
  // Both sizes count one NUL: 10 characters held and a piece of 5 give 22 and 32 bytes.
  UINTN old_size = (buffer->Length + 1) * sizeof(CHAR16);
  UINTN new_size = old_size + (piece_length + 1) * sizeof(CHAR16) - sizeof(CHAR16);
  if (new_size < buffer->CapBytes) {
    // Before the first piece there is no old block to copy from, so its size goes in as 0 although
    // old_size already counts a NUL.
    CHAR16 *grown = static_cast<CHAR16 *>(ResizePool(buffer->Text, buffer->Text ? old_size : 0, new_size));
    buffer->Text = grown;
    // ResizePool has freed the old block by now; the flag stops later pieces from starting a text
    // that lacks its beginning.
    if (!grown) {
      buffer->Length = 0;
      buffer->OutOfMemory = true;
    } else {
      CopyMemory(grown + buffer->Length, piece, (piece_length + 1) * sizeof(CHAR16));
      buffer->Length += piece_length;
    }
  }
  FreePoolIfAny(piece);
  return buffer->Text;
}

CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *path) { return DevicePathToTextWithin(path, kDevicePathNoLimit); }

CHAR16 *DevicePathToTextWithin(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN limit) {
  TextBuffer buffer;
  TextBufferInit(&buffer);
  if (path) {
    UINTN copy_size = 0;
    // Odd-length nodes would leave the fields of every later node unaligned; the copy pads them.
    EFI_DEVICE_PATH_PROTOCOL *copy = AlignDevicePathCopyWithin(path, limit, &copy_size);
    if (!copy) return nullptr;
    UINTN offset = 0;
    for (;;) {
      const EFI_DEVICE_PATH_PROTOCOL *node =
          reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(copy) + offset);
      if (!DevicePathNodeWithin(node, copy_size - offset) || IsEndOfDevicePath(node)) break;
      if (buffer.Length && !IsEndOfDevicePathInstance(node)) TextBufferAppend(&buffer, u"/");
      AppendDevicePathNodeText(&buffer, node);
      offset += DevicePathNodeLength(node);
    }
    FreePoolIfAny(copy);
  }
  // Nothing is left to free here, since the failed resize released the text.
  if (buffer.OutOfMemory) return nullptr;
  CHAR16 *text = static_cast<CHAR16 *>(AllocateCopyPool((buffer.Length + 1) * sizeof(CHAR16), buffer.Text ? buffer.Text : u""));
  FreePoolIfAny(buffer.Text);
  return text;
}
