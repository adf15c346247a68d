/*
 * Renders a GUID as fixed-width upper-case hex: the first three fields as integers, then the eight
 * Data4 bytes in memory order, split two and six. A null guid gives an empty string.
 */
#include "handoff/guid_format.h"

#include "lib/format_ascii.h"

void FormatGuid(const EFI_GUID *guid, CHAR8 text[kGuidTextSize]) {
  if (!text) return;
  if (!guid) {
    text[0] = 0;
    return;
  }
  const UINT8 *d = guid->Data4;
  FormatToBufferSized(text, kGuidTextSize, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid->Data1,
                      static_cast<UINT32>(guid->Data2), static_cast<UINT32>(guid->Data3), static_cast<UINT32>(d[0]),
                      static_cast<UINT32>(d[1]), static_cast<UINT32>(d[2]), static_cast<UINT32>(d[3]),
                      static_cast<UINT32>(d[4]), static_cast<UINT32>(d[5]), static_cast<UINT32>(d[6]),
                      static_cast<UINT32>(d[7]));
}
