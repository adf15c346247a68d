// Conversions between UTF-16 (firmware strings) and UTF-8 (the loader's texts). Only the Basic Multilingual
// Plane is handled: surrogate units are encoded one by one and 4-byte sequences end decoding.
#pragma once

#include "efi/types.h"

// The byte-order argument that marks source units as byte-swapped.
constexpr UINTN kUtf16ByteSwapped = 2;

// Encodes count source units (a NUL unit is skipped) into dst of dst_size bytes. A sequence is written only
// when it fits in front of the last byte; encoding stops at the first that does not. dst is NUL-terminated
// whenever dst_size is not 0. *written, when given, receives the bytes in front of the NUL.
EFI_STATUS Utf16ToUtf8(const CHAR16 *src, UINTN count, CHAR8 *dst, UINTN dst_size, UINTN byte_order,
                       UINTN *written = nullptr);

// Decodes up to max_chars characters of src (1- to 3-byte sequences, truncated to 16 bits) into dst of dst_size
// bytes, stopping at a NUL, at a malformed sequence or when only the terminator's room is left. *units receives
// the units written including the NUL (0 when dst_size is below 2 and nothing could be written).
EFI_STATUS Utf8ToUtf16(const CHAR8 *src, UINTN max_chars, CHAR16 *dst, UINTN *units, UINTN dst_size);

// New tracked 8-bit copy (3 bytes per source unit plus 1), or null when out of memory.
CHAR8 *DupUtf8FromUtf16(const CHAR16 *src);
// New tracked UTF-16 copy of at most max_chars characters (4 bytes per source byte plus 2), or null.
CHAR16 *DupUtf16FromUtf8(const CHAR8 *src, UINTN max_chars);
