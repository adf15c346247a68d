// Editable UTF-16 text typed through a keyboard layout: the buffer behind every password field. Each key goes
// through the layout's translator with the text's own dead-key state; backspace and the arrows edit in place.
// The text is key material: Zero and Destroy wipe the whole record.
#pragma once

#include "efi/types.h"
#include "ui/resources/keyboard_layout.h"

constexpr UINT32 kEFITextInputUnits = 1026;     // room, terminator included
constexpr UINT32 kEFITextInputMaxLength = 1024;  // units the text may hold

struct EFITextInput {
  CHAR16 characters[kEFITextInputUnits];  // NUL-terminated
  UINT32 insertionIndex;                   // typing inserts before this unit
  UINT32 deadKeyState;                     // the translator's state, 0 at the start
};
static_assert(sizeof(EFITextInput) == 2060);
static_assert(__builtin_offsetof(EFITextInput, insertionIndex) == 2052);

// A zero-filled record from pool: 0, or 1 when out is null or pool is exhausted.
UINTN EFITextInputCreate(EFITextInput **out);
// Wipes the record and frees it. Null is ignored.
VOID EFITextInputDestroy(EFITextInput *text);

// Applies one key (translated as a key down through the layout for the keyboard type) to the text. 0, or 1
// when the text or layout is missing or the translation fails; the text is then unchanged.
UINTN EFITextInputAppend(EFITextInput *text, const EFIKeyboardLayout *layout, UINT16 virtualKeyCode, UINT8 modifiers,
                         UINT32 keyboardType);
// Inserts count units at the insertion index and advances it. Units that would not fit in the 1024 are
// refused whole, so a surrogate pair is never split at the end.
VOID EFITextInputInsert(EFITextInput *text, const CHAR16 *units, UINT32 count);
// Overwrites the text, index and dead-key state with zeros.
VOID EFITextInputZero(EFITextInput *text);

// The units, NUL-terminated (null for a null text).
const CHAR16 *EFITextInputCharacters(const EFITextInput *text);
// Units in the text (at most 1024).
UINT32 EFITextInputLength(const EFITextInput *text);
// Characters, a high surrogate followed by a low one counting as one.
UINT32 EFITextInputCharacterCount(const EFITextInput *text);
// The same count over the units before the insertion index.
UINT32 EFITextInputCharactersBeforeInsertionPoint(const EFITextInput *text);
