// The password text field: a view that takes keys as a screen responder, types each one into three texts (one
// per keyboard type, since the attached keyboard's type is unknown), and draws dots or glyphs, a blinking
// cursor, the caps-lock sign and the select-all highlight into its own pixels. Recovery-key mode accepts only
// the recovery key's alphabet and inserts the group dashes itself.
#pragma once

#include "efi/types.h"
#include "ui/drawing/view.h"
#include "ui/widgets/text_input.h"

struct Archive;
struct UIPasswordGlyphCache;

constexpr UINT32 kDUViewKindPasswordField = 4;

// The recovery key's text, for the field and for anything else that reads a recovery key: six groups of four
// of 0-9 and A-Z joined by dashes.
constexpr UINT32 kUIRecoveryKeyLength = 29;
BOOLEAN UIRecoveryKeyUnitAllowed(CHAR16 c);
// True when a dash follows a text of this many characters (after the 4th, 8th, ... typed character).
BOOLEAN UIRecoveryKeyGroupEnds(UINT32 count);

// Keyboard events the field takes while focused.
constexpr UINT32 kPasswordFieldEventMask = 0xFF00;
// Cursor blink period (100-nanosecond units): 575 ms.
constexpr UINT64 kPasswordFieldBlinkPeriod = 5750000;
constexpr UINT8 kPasswordFieldDisabledTransparency = 120;

// The field's artwork. The images are borrowed: the caller keeps them alive as long as the field.
struct UIPasswordTextFieldImages {
  DUPixel *dot;
  DUSize dotSize;
  DUPixel *selection;
  DUSize selectionSize;
  DUPixel *capsLock;
  DUSize capsLockSize;
  DUPixel *placeholder;  // may be null
  DUSize placeholderSize;
  Archive *glyphs;  // "%d.png", "%d_sel.png" and "?.png" per character code; may be null
};

typedef VOID (*UIPasswordTextFieldCallback)(DUView *field, VOID *context);

struct UIPasswordTextField {
  UIPasswordTextFieldImages images;
  EFITextInput *texts[3];  // keyboard types 46, 47, 45 (kEFIKeyboardTypes)
  EFITextInput *shownText;  // the type-46 text: drawing and counting use it
  const EFIKeyboardLayout *keyboardLayout;  // not owned
  DUPixel *cursor;
  DUSize cursorSize;
  BOOLEAN cursorVisible;
  EFI_EVENT blinkTimer;  // present while focused
  BOOLEAN focused;
  BOOLEAN enabled;
  BOOLEAN allSelected;
  BOOLEAN showsCharacters;
  BOOLEAN recoveryKeyMode;
  BOOLEAN forceCapsLock;
  BOOLEAN lengthChanged;
  UIPasswordTextFieldCallback textChanged;
  VOID *textChangedContext;
  UIPasswordGlyphCache *glyphCache;  // decoded glyph images, freed with the field
};

// Creates the field's view with its own width x height pixels, draws it once (without the screen). 0, or 1.
UINTN UIPasswordTextFieldCreate(DUView **out, DURect frame, const UIPasswordTextFieldImages *images,
                                const EFIKeyboardLayout *keyboardLayout, BOOLEAN lightCursor);
// The field's record, or null for a view that is not a password field.
UIPasswordTextField *UIPasswordTextFieldRecord(DUView *field);

// Gaining focus registers for keys and starts the blink; losing it undoes both. Redraws with the screen.
UINTN UIPasswordTextFieldSetFocus(DUView *field, BOOLEAN focus);
BOOLEAN UIPasswordTextFieldHasFocus(DUView *field);
// True when all three texts are empty (or there is no field).
BOOLEAN UIPasswordTextFieldIsEmpty(DUView *field);
// True only inside the text-changed callback after a key that changed the character count.
BOOLEAN UIPasswordTextFieldLengthDidChange(DUView *field);
// The text typed for keyboard type 46, 47 or 45; null for another type. The field keeps the text.
const CHAR16 *UIPasswordTextFieldGetPassword(DUView *field, UINT32 keyboardType);

UINTN UIPasswordTextFieldSetEnabled(DUView *field, BOOLEAN enabled);
UINTN UIPasswordTextFieldSelectAll(DUView *field);
UINTN UIPasswordTextFieldSetForceCapsLock(DUView *field, BOOLEAN on);
UINTN UIPasswordTextFieldSetShowsCharacters(DUView *field, BOOLEAN on);
UINTN UIPasswordTextFieldSetRecoveryKeyMode(DUView *field, BOOLEAN on);
UINTN UIPasswordTextFieldSetTextChangedCallback(DUView *field, UIPasswordTextFieldCallback callback, VOID *context);
// Replaces the layout; the typed texts stay.
UINTN UIPasswordSetKeyboardLayout(DUView *field, const EFIKeyboardLayout *keyboardLayout);
// Wipes all three texts, tells the callback, redraws the field without the screen.
UINTN UIPasswordTextFieldZeroOut(DUView *field);

// One key: key code 0x7000 + HID usage, HID modifier bits. Command-A selects all; other keys reach the texts.
UINTN UIPasswordTextFieldKeyDown(DUView *field, UINT16 keyCode, UINT32 modifiers);

// Whether the keyboard's caps lock is on, as the event service reports it (off without a service).
BOOLEAN DUGetCapsLockState();

// Internal steps, exposed for the tests.
UINTN _UIPasswordTextFieldDrawInBuffer(DUView *field, BOOLEAN redrawScreen);
// Width of the first n characters of the shown text as drawn; -1 when n exceeds the character count.
INT32 _UIPasswordTextField_WidthForCharactersUpToIndex(DUView *field, UINT32 n, BOOLEAN showsCharacters);
BOOLEAN _UIPasswordTextFieldHandleEvent(DUView *view, InputEvent *event, VOID *userData);
VOID _UIPasswordTextFieldFreeGlyphs(UIPasswordTextField *record);
