// The text form of device paths, as log lines print them with %D.
#pragma once

#include "efi/device_path.h"

// A device path's text stays below this many bytes with its NUL, so at most 478 characters.
constexpr UINTN kTextBufferCapBytes = 960;

// The growing text: a plain pool block (none before the first piece), its length in characters without the
// NUL, and the cap in bytes. OutOfMemory is set when a resize failed and the text was lost.
struct TextBuffer {
  CHAR16 *Text;
  UINTN Length;
  UINTN CapBytes;
  bool OutOfMemory;
};

// An empty buffer with the 960-byte cap.
void TextBufferInit(TextBuffer *buffer);

// Formats one piece with the UTF-16 engine (integers as 64-bit arguments) and appends it when the text with
// the piece stays below the cap; a piece that does not fit is dropped whole and a later, shorter one may still
// be appended. A failed temporary leaves the text unchanged. Returns the text (none when there is none yet).
CHAR16 *TextBufferAppend(TextBuffer *buffer, const CHAR16 *format, ...);

// A new UTF-16 string (a plain pool block the caller frees with FreePool): each node's text, "/" before every
// node but the first and instance ends, "," for an instance end. The empty string for none; none when out of
// memory. A node that is not whole ends the text: what came before it is printed.
CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *path);
// The same for a path read from outside input: no byte at or beyond `limit` from the path's start is read, and
// a node that would run past it ends the text.
CHAR16 *DevicePathToTextWithin(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN limit);
