// Typed text: arbitrary key sequences into a text input and a password field over a small layout. After every
// step each text stays within its 1024 units with its terminators intact and its index inside it, and a
// recovery key never grows past 29 characters. The texts are separate pool blocks, so ASan catches any
// access outside one.
//
// Input: byte 0 = field flags (bit 0 recovery-key mode, bit 1 force caps lock, bit 2 shows characters, bit 3
// select all first, bit 4 start every text 1020 units long, so that the limit is reached in a few keys), then
// two bytes per step, at most 128 steps: a HID usage and a modifier byte. Modifier byte 0xFF inserts
// (usage % 4) units straight into the text input instead: a high and a low surrogate and a plain unit.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ui/password_field.h"
#include "ui/text_input.h"
#include "unit/ui/tiny_layout.h"

namespace {

constexpr size_t kMaxSteps = 128;
constexpr UINT32 kPrefillUnits = 1020;

// Every step: the terminators past the last usable unit stay, the index stays inside the record.
void CheckBounds(const EFITextInput *text) {
  if (text->characters[kEFITextInputMaxLength] || text->characters[kEFITextInputMaxLength + 1]) __builtin_trap();
  if (text->insertionIndex > kEFITextInputMaxLength) __builtin_trap();
}

// At the end, the full measure.
void CheckText(const EFITextInput *text) {
  CheckBounds(text);
  UINT32 length = EFITextInputLength(text);
  if (text->insertionIndex > length) __builtin_trap();
  if (EFITextInputCharactersBeforeInsertionPoint(text) > EFITextInputCharacterCount(text)) __builtin_trap();
}

VOID Prefill(EFITextInput *text) {
  CHAR16 units[kPrefillUnits / 4];
  for (CHAR16 &u : units) u = u'A';
  for (int i = 0; i < 4; i++) EFITextInputInsert(text, units, kPrefillUnits / 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  simfw::ClearConsoleText();
  if (size < 1) return 0;
  static const std::vector<uint8_t> kLayoutBytes = tiny_layout::Build();
  ExactCopy layoutCopy(kLayoutBytes.data(), kLayoutBytes.size());
  EFIKeyboardLayout layout = {layoutCopy.data, static_cast<UINT32>(layoutCopy.size)};

  static std::vector<DUPixel> dot(4 * 4, DUPixel{0, 0, 0, 0}), selection(17, DUPixel{200, 0, 0, 0}),
      caps(8 * 8, DUPixel{0, 0, 200, 0});
  UIPasswordTextFieldImages images = {dot.data(), {4, 4}, selection.data(), {17, 1}, caps.data(), {8, 8}, nullptr, {0, 0}, nullptr};
  DUView *field = nullptr;
  if (UIPasswordTextFieldCreate(&field, DURectMake(0, 0, 124, 17), &images, &layout, false) != 0) return 0;
  EFITextInput *text = nullptr;
  if (EFITextInputCreate(&text) != 0) {
    DUViewDestroy(field);
    return 0;
  }
  const uint8_t flags = input[0];
  UIPasswordTextFieldSetRecoveryKeyMode(field, flags & 1);
  UIPasswordTextFieldSetForceCapsLock(field, (flags >> 1) & 1);
  UIPasswordTextFieldSetShowsCharacters(field, (flags >> 2) & 1);
  if (flags & 8) UIPasswordTextFieldSelectAll(field);
  UIPasswordTextField *record = UIPasswordTextFieldRecord(field);
  if (flags & 16) {
    Prefill(text);
    for (EFITextInput *t : record->texts) Prefill(t);
  }

  static const UINT32 kTypes[3] = {46, 47, 45};
  const size_t end = size < 1 + 2 * kMaxSteps ? size : 1 + 2 * kMaxSteps;
  for (size_t at = 1; at + 1 < end; at += 2) {
    const uint8_t usage = input[at], modifiers = input[at + 1];
    if (modifiers == 0xFF) {
      const CHAR16 units[3] = {static_cast<CHAR16>(0xD800 + usage), static_cast<CHAR16>(0xDC00 + usage), usage};
      EFITextInputInsert(text, units, usage % 4);
    } else {
      UIPasswordTextFieldKeyDown(field, static_cast<UINT16>(0x7000 + usage), modifiers);
      UINT32 type = kTypes[modifiers % 3];
      EFITextInputAppend(text, &layout, EFIVirtualKeyCodeForKeyCode(static_cast<UINT16>(0x7000 + usage), type),
                         modifiers & 0x1F, type);
    }
    CheckBounds(text);
    for (const EFITextInput *t : record->texts) CheckBounds(t);
  }
  CheckText(text);
  for (const EFITextInput *t : record->texts) {
    CheckText(t);
    // A recovery key that did not start overlong never grows past 29 characters.
    if ((flags & 1) && !(flags & 16) && EFITextInputCharacterCount(t) > 29) __builtin_trap();
  }
  if (_UIPasswordTextField_WidthForCharactersUpToIndex(field, EFITextInputCharacterCount(record->shownText),
                                                       record->showsCharacters) < 0)
    __builtin_trap();
  EFITextInputDestroy(text);
  DUViewDestroy(field);
  return 0;
}
