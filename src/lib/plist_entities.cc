#include "lib/plist.h"
#include "lib/string_utils.h"

namespace {

struct NamedEntity {
  const CHAR8 *Name;
  UINTN Length;
  CHAR8 Character;
};

constexpr NamedEntity kNamedEntities[] = {
    {"amp", 3, '&'}, {"gt", 2, '>'}, {"lt", 2, '<'}, {"apos", 4, '\''}, {"quot", 4, '"'},
};

// The character a reference text[0, length) (between "&" and ";") stands for; false when it is none.
bool DecodeReference(const CHAR8 *text, UINTN length, CHAR8 *out) {
  if (length >= 2 && text[0] == '#') {
    UINT8 value = 0;
    for (UINTN i = 1; i < length; i++) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = static_cast<UINT8>(value * 10 + (text[i] - '0'));  // modulo 256 as it goes
    }
    *out = static_cast<CHAR8>(value);
    return true;
  }
  for (const NamedEntity &entity : kNamedEntities) {
    if (entity.Length == length && StringCompareN(text, entity.Name, length) == 0) {
      *out = entity.Character;
      return true;
    }
  }
  return false;
}

}  // namespace

void UnescapeXmlText(CHAR8 *text) {
  if (!text) return;
  CHAR8 *write = text;
  const CHAR8 *read = text;
  // The next ";" at or after the read position, found once and reused, so the pass stays linear.
  const CHAR8 *semicolon = nullptr;
  while (*read) {
    if (*read == '&') {
      if (!semicolon || semicolon <= read) {
        semicolon = read + 1;
        while (*semicolon && *semicolon != ';') semicolon++;
      }
      CHAR8 c;
      if (*semicolon == ';' && DecodeReference(read + 1, static_cast<UINTN>(semicolon - read - 1), &c)) {
        *write++ = c;
        read = semicolon + 1;
        continue;
      }
    }
    *write++ = *read++;
  }
  *write = '\0';
}
