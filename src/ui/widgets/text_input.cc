#include "ui/widgets/text_input.h"

#include "lib/memory_utils.h"
#include "lib/pool.h"
#include "lib/secure_zero.h"
#include "lib/ui_error_log.h"

namespace {

constexpr UINTN kTypingOutputUnits = 16;

constexpr CHAR16 kBackspace = 0x08;
constexpr CHAR16 kLeftArrow = 0x1C;
constexpr CHAR16 kRightArrow = 0x1D;
constexpr CHAR16 kUpArrow = 0x1E;
constexpr CHAR16 kDownArrow = 0x1F;

bool IsHighSurrogate(CHAR16 u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(CHAR16 u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Control units that neither edit nor move: return, tab, escape and the like.
bool IsIgnoredControl(CHAR16 u) {
  switch (u) {
    case 0x01: case 0x03: case 0x04: case 0x09: case 0x0B: case 0x0C:
    case 0x0D: case 0x10: case 0x1B: case 0x7F:
      return true;
    default:
      return false;
  }
}

// The units before the first NUL, never more than the record can hold.
UINT32 Measure(const EFITextInput *text) {
  UINT32 n = 0;
  while (n < kEFITextInputMaxLength && text->characters[n]) n++;
  return n;
}

// The insertion index, kept inside the text even if the record was damaged.
UINT32 Index(EFITextInput *text, UINT32 length) {
  if (text->insertionIndex > length) text->insertionIndex = length;
  return text->insertionIndex;
}

bool PairEndsAt(const EFITextInput *text, UINT32 end) {
  return end >= 2 && IsHighSurrogate(text->characters[end - 2]) && IsLowSurrogate(text->characters[end - 1]);
}

bool PairStartsAt(const EFITextInput *text, UINT32 at, UINT32 length) {
  return at + 1 < length && IsHighSurrogate(text->characters[at]) && IsLowSurrogate(text->characters[at + 1]);
}

// Removes the unit before the index, moving the rest of the text and its terminator one unit left.
VOID RemoveBeforeIndex(EFITextInput *text, UINT32 length) {
  UINT32 at = text->insertionIndex - 1;
  MoveMemory(&text->characters[at], &text->characters[at + 1], (length - at) * sizeof(CHAR16));
  text->characters[length] = 0;
  text->insertionIndex = at;
}

VOID Backspace(EFITextInput *text) {
  UINT32 length = Measure(text);
  UINT32 index = Index(text, length);
  if (index == 0) return;
  UINT32 units = PairEndsAt(text, index) ? 2 : 1;
  for (UINT32 i = 0; i < units; i++) RemoveBeforeIndex(text, length - i);
}

VOID ApplyUnit(EFITextInput *text, CHAR16 c) {
  UINT32 length = Measure(text);
  UINT32 index = Index(text, length);
  if (IsIgnoredControl(c)) return;
  switch (c) {
    case kLeftArrow:
      if (index > 0) text->insertionIndex = index - (PairEndsAt(text, index) ? 2 : 1);
      return;
    case kRightArrow:
      if (index < length) text->insertionIndex = index + (PairStartsAt(text, index, length) ? 2 : 1);
      return;
    case kUpArrow:
      text->insertionIndex = 0;
      return;
    case kDownArrow:
      text->insertionIndex = length;
      return;
    default:
      EFITextInputInsert(text, &c, 1);
      return;
  }
}

UINT32 CountCharacters(const EFITextInput *text, UINT32 units) {
  UINT32 count = 0;
  for (UINT32 i = 0; i < units; i++, count++)
    if (i + 1 < units && IsHighSurrogate(text->characters[i]) && IsLowSurrogate(text->characters[i + 1])) i++;
  return count;
}

}  // namespace

UINTN EFITextInputCreate(EFITextInput **out) {
  if (!out) return UI_ERROR_LOG("textInput is NULL");
  *out = static_cast<EFITextInput *>(AllocateZeroPool(sizeof(EFITextInput)));
  if (!*out) return UI_ERROR_LOG("AllocateZeroPool failed");
  return 0;
}

VOID EFITextInputDestroy(EFITextInput *text) {
  if (!text) return;
  EFITextInputZero(text);
  FreePoolIfAny(text);
}

UINTN EFITextInputAppend(EFITextInput *text, const EFIKeyboardLayout *layout, UINT16 virtualKeyCode, UINT8 modifiers,
                         UINT32 keyboardType) {
  if (!text) return UI_ERROR_LOG("textInput is NULL");
  if (!layout) return UI_ERROR_LOG("layout is NULL: Impossible to append any input!");
  CHAR16 output[kTypingOutputUnits];
  UINT16 length = 0;
  UINT32 state = text->deadKeyState;
  INT32 result = EFIKeyTranslate(layout, virtualKeyCode, kEFIKeyActionDown, modifiers, keyboardType, 0, &state,
                                 kTypingOutputUnits, &length, output);
  if (result != 0) {
    SecureZeroMemory(output, sizeof(output));
    return UI_ERROR_LOG("EFIKeyTranslate returned %d\n", result);
  }
  text->deadKeyState = state;
  if (length == 1 && output[0] == kBackspace) {
    Backspace(text);
  } else if (length == 1 && Index(text, Measure(text)) < kEFITextInputMaxLength) {
    // Longer outputs (sequences) are dropped: a password key gives one unit.
    ApplyUnit(text, output[0]);
  }
  SecureZeroMemory(output, sizeof(output));
  SecureZeroMemory(&state, sizeof(state));
  return 0;
}

VOID EFITextInputInsert(EFITextInput *text, const CHAR16 *units, UINT32 count) {
  if (!text || !units || count == 0) return;
  UINT32 length = Measure(text);
  if (length >= kEFITextInputMaxLength || count > kEFITextInputMaxLength - length) return;
  UINT32 index = Index(text, length);
  MoveMemory(&text->characters[index + count], &text->characters[index], (length - index) * sizeof(CHAR16));
  CopyMemory(&text->characters[index], units, count * sizeof(CHAR16));
  text->characters[length + count] = 0;
  text->insertionIndex = index + count;
}

VOID EFITextInputZero(EFITextInput *text) {
  if (text) SecureZeroMemory(text, sizeof(*text));
}

const CHAR16 *EFITextInputCharacters(const EFITextInput *text) { return text ? text->characters : nullptr; }

UINT32 EFITextInputLength(const EFITextInput *text) { return text ? Measure(text) : 0; }

UINT32 EFITextInputCharacterCount(const EFITextInput *text) {
  return text ? CountCharacters(text, Measure(text)) : 0;
}

UINT32 EFITextInputCharactersBeforeInsertionPoint(const EFITextInput *text) {
  if (!text) return 0;
  UINT32 length = Measure(text);
  UINT32 index = text->insertionIndex < length ? text->insertionIndex : length;
  return CountCharacters(text, index);
}
