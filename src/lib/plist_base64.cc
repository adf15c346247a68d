/*
 * Decodes in one pass: each character becomes a six-bit value, four values make a group, and a
 * full group is written out as up to three bytes. The output sits in a tracked buffer that is
 * swapped for a larger one when a group would not fit. The caller receives the buffer only on
 * success; on failure it is freed here.
 */
#include "lib/plist_base64.h"

#include "lib/tracked_memory.h"

namespace {

constexpr UINTN kDataGrowth = 4096;
constexpr UINT8 kNotInAlphabet = 0xFF;
constexpr UINT8 kPadding = 0xFE;

UINT8 Base64Value(CHAR8 c) {
  if (c >= 'A' && c <= 'Z') return static_cast<UINT8>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<UINT8>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<UINT8>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return kPadding;
  return kNotInAlphabet;
}

// Makes room for `more` bytes after `used`, growing in whole steps.
bool Reserve(UINT8 **buffer, UINTN *capacity, UINTN used, UINTN more) {
  // One growth step is enough, because the caller asks for at most 3 bytes at a time.
  if (used + more <= *capacity) return true;
  UINTN grown = *capacity + kDataGrowth;
  if (grown < *capacity) return false;
  auto *bigger = static_cast<UINT8 *>(AllocateTrackedPool(grown));
  // On failure the old buffer is still in *buffer, so the caller can free it.
  if (!bigger) return false;
  __builtin_memcpy(bigger, *buffer, used);
  FreeTrackedPool(*buffer);
  *buffer = bigger;
  *capacity = grown;
  return true;
}

}  // namespace

bool DecodePlistBase64(const CHAR8 *text, UINTN length, UINT8 **data, UINT64 *data_length) {
  if (!text || !data || !data_length) return false;
  UINTN capacity = kDataGrowth;
  auto *out = static_cast<UINT8 *>(AllocateTrackedPool(capacity));
  if (!out) return false;

  UINTN used = 0;
  UINT8 group[4];
  UINTN filled = 0;
  UINTN padding = 0;  // "=" ending the group so far
  for (UINTN i = 0; i < length && text[i]; i++) {
    UINT8 value = Base64Value(text[i]);
    if (value == kNotInAlphabet) continue;
    if (value == kPadding) {
      padding++;
      value = 0;
    } else {
      // Only "=" signs at the end of a group shorten it; a value after them resets the count.
      padding = 0;
    }
    group[filled++] = value;
    if (filled < 4) continue;

    // "QQ==" gives the values 16, 16, 0, 0 with padding 2, so one byte is kept: 16 << 2 | 16 >> 4
    // = 0x41.
    UINTN bytes = padding >= 3 ? 0 : 3 - padding;
    if (!Reserve(&out, &capacity, used, bytes)) {
      FreeTrackedPool(out);
      return false;
    }
    const UINT8 decoded[3] = {static_cast<UINT8>(group[0] << 2 | group[1] >> 4),
                              static_cast<UINT8>(group[1] << 4 | group[2] >> 2),
                              static_cast<UINT8>(group[2] << 6 | group[3])};
    for (UINTN b = 0; b < bytes; b++) out[used++] = decoded[b];
    filled = 0;
    padding = 0;
  }
  *data = out;
  *data_length = used;
  return true;
}
