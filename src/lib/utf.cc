/*
 * Converts strings between UTF-16 and UTF-8 in buffers the caller supplies; two wrappers allocate
 * a tracked buffer large enough for the whole text and run the same converters. Both converters
 * set the terminator's room aside first and write only whole sequences or units. Text cut short
 * still returns EFI_SUCCESS, so the status alone does not tell a complete conversion from a
 * partial one.
 */
#include "lib/utf.h"

#include "lib/string_utils.h"
#include "lib/tracked_memory.h"

EFI_STATUS Utf16ToUtf8(const CHAR16 *src, UINTN count, CHAR8 *dst, UINTN dst_size, UINTN byte_order,
                       UINTN *written) {
  if (written) *written = 0;
  if ((!src && count) || (!dst && dst_size)) return EFI_INVALID_PARAMETER;
  if (dst_size == 0) return EFI_SUCCESS;
  UINTN out = 0, room = dst_size - 1;  // the last byte is the terminator's
  for (UINTN i = 0; i < count; i++) {
    UINT16 u = src[i];
    // A stored 0x4100 becomes 0x0041, the letter A; a byte_order other than 2 leaves the units as
    // they are.
    if (byte_order == kUtf16ByteSwapped) u = static_cast<UINT16>((u >> 8) | (u << 8));
    if (u == 0) continue;
    UINT8 seq[3];
    UINTN n;
    if (u < 0x80) {
      seq[0] = static_cast<UINT8>(u);
      n = 1;
    } else if (u < 0x800) {
      seq[0] = static_cast<UINT8>(0xC0 | (u >> 6));
      seq[1] = static_cast<UINT8>(0x80 | (u & 0x3F));
      n = 2;
    } else {
      // The unit is split into 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
      seq[0] = static_cast<UINT8>(0xE0 | (u >> 12));
      seq[1] = static_cast<UINT8>(0x80 | ((u >> 6) & 0x3F));
      seq[2] = static_cast<UINT8>(0x80 | (u & 0x3F));
      n = 3;
    }
    // out never exceeds room, so the subtraction cannot wrap.
    if (room - out < n) break;
    for (UINTN k = 0; k < n; k++) dst[out++] = static_cast<CHAR8>(seq[k]);
  }
  dst[out] = 0;
  if (written) *written = out;
  return EFI_SUCCESS;
}

EFI_STATUS Utf8ToUtf16(const CHAR8 *src, UINTN max_chars, CHAR16 *dst, UINTN *units, UINTN dst_size) {
  if (units) *units = 0;
  if (!src || !dst) return EFI_INVALID_PARAMETER;
  if (dst_size < sizeof(CHAR16)) return EFI_SUCCESS;
  const UINT8 *p = reinterpret_cast<const UINT8 *>(src);
  // Counted in units: 10 bytes hold 5 units, which leaves room for 4 and the NUL. An odd last byte
  // stays unused.
  UINTN out = 0, room = dst_size / sizeof(CHAR16) - 1;
  for (UINTN chars = 0; *p && chars < max_chars && out < room; chars++) {
    UINT32 lead = *p, value;
    UINTN trail;
    if (lead < 0x80) {
      value = lead;
      trail = 0;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      value = lead & 0x1F;
      trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      value = lead & 0x0F;
      trail = 2;
    } else {
      break;  // a stray continuation byte or a 4-byte lead
    }
    // A NUL fails the continuation test, so nothing past the terminator is read.
    UINTN k = 1;
    // Each continuation byte adds 6 bits: C3 A9 starts as 3 and ends as (3 << 6) | 0x29 = 0xE9.
    for (; k <= trail && (p[k] & 0xC0) == 0x80; k++) value = (value << 6) | (p[k] & 0x3F);
    // A missing continuation byte leaves k at or below trail; the characters decoded before it are
    // kept and terminated.
    if (k <= trail) break;
    dst[out++] = static_cast<CHAR16>(value);
    p += trail + 1;
  }
  dst[out] = 0;
  if (units) *units = out + 1;
  return EFI_SUCCESS;
}

CHAR8 *DupUtf8FromUtf16(const CHAR16 *src) {
  if (!src) return nullptr;
  UINTN length = WideLength(src);
  // Keeps length * 3 + 1 from wrapping to a small size. One unit encodes to at most 3 bytes, so
  // the copy is never cut for lack of room.
  if (length > (~static_cast<UINTN>(0) - 1) / 3) return nullptr;
  UINTN size = length * 3 + 1;
  CHAR8 *dst = static_cast<CHAR8 *>(AllocateTrackedPool(size));
  if (!dst) return nullptr;
  Utf16ToUtf8(src, length, dst, size, 0);
  return dst;
}

CHAR16 *DupUtf16FromUtf8(const CHAR8 *src, UINTN max_chars) {
  if (!src) return nullptr;
  UINTN length = StringLength(src);
  if (length > (~static_cast<UINTN>(0) - 2) / 4) return nullptr;
  // A source byte yields at most one 2-byte unit, so this is enough for the whole string whatever
  // max_chars is.
  UINTN size = length * 4 + 2;
  CHAR16 *dst = static_cast<CHAR16 *>(AllocateTrackedPool(size));
  if (!dst) return nullptr;
  UINTN units;
  Utf8ToUtf16(src, max_chars, dst, &units, size);
  return dst;
}
