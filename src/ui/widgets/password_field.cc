#include "ui/widgets/password_field.h"

#include "lib/pool.h"
#include "lib/secure_zero.h"
#include "lib/ui_error_log.h"
#include "ui/drawing/screen.h"
#include "ui/events/event_service.h"
#include "ui/events/responder.h"
#include "ui/events/run_loop.h"
#include "ui/events/timers.h"

namespace {

constexpr UINTN kSingleKeyUnits = 8;

constexpr CHAR16 kBackspace = 0x08;
constexpr CHAR16 kDash = u'-';

// HID modifier bits.
constexpr UINT32 kHidLeftControl = 0x01;
constexpr UINT32 kHidShift = 0x22;
constexpr UINT32 kHidOption = 0x44;
constexpr UINT32 kHidCommand = 0x88;

UINT8 LayoutModifiers(UINT32 hid) {
  UINT8 m = 0;
  if (hid & kHidLeftControl) m |= kEFILayoutModifierControl;
  if (hid & kHidShift) m |= kEFILayoutModifierShift;
  if (hid & kHidOption) m |= kEFILayoutModifierOption;
  if (hid & kHidCommand) m |= kEFILayoutModifierCommand;
  return m;
}

VOID RedrawScreen(DUView *view) { _UIPasswordTextFieldDrawInBuffer(view, true); }

// The first unit the key gives on its own (0 when it gives none). The buffer is wiped: it holds a typed unit.
CHAR16 FirstUnit(const EFIKeyboardLayout *layout, UINT16 vk, UINT8 modifiers, UINT32 type) {
  CHAR16 out[kSingleKeyUnits];
  UINT16 length = 0;
  CHAR16 c = 0;
  if (layout && EFIConvertSingleVirtualKeyCode(layout, vk, modifiers, type, out, kSingleKeyUnits, &length) == 0 && length > 0)
    c = out[0];
  SecureZeroMemory(out, sizeof(out));
  return c;
}

UINT64 Blink_deferred(RunLoop *, UINT64 handle, UINT64) {
  DUView *view = static_cast<DUView *>(UIHandleResolve(handle));
  UIPasswordTextField *f = view ? UIPasswordTextFieldRecord(view) : nullptr;
  if (!f || !f->blinkTimer) return 0;
  f->cursorVisible = !f->cursorVisible;
  RedrawScreen(view);
  return 0;
}

// The timer only posts; blinks due while the loop is busy collapse into one.
VOID EFIAPI BlinkElapsed(EFI_EVENT, VOID *handle) {
  RunLoopPostOnce(Blink_deferred, reinterpret_cast<UINT64>(handle), 0, "_UIPasswordTextFieldBlink");
}

VOID _UIPasswordTextFieldStartBlinkingTimer(DUView *view, UIPasswordTextField *f) {
  if (f->blinkTimer) return;
  f->blinkTimer = TimerCreate(BlinkElapsed, reinterpret_cast<VOID *>(view->handle), kPasswordFieldBlinkPeriod, true);
  if (!f->blinkTimer) UI_ERROR_LOG("create timer failed");
}

VOID StopBlinkingTimer(UIPasswordTextField *f) {
  TimerDestroy(f->blinkTimer);
  f->blinkTimer = nullptr;
}

VOID _UIPasswordTextFieldRegisterForEvents(DUView *view) {
  if (!view->screen) {
    UI_ERROR_LOG("textField->screen is NULL");
    return;
  }
  if (EFI_ERROR(DUScreenRegisterResponder(view->screen, view, kPasswordFieldEventMask, _UIPasswordTextFieldHandleEvent,
                                          nullptr)))
    UI_ERROR_LOG("DUScreenRegisterResponder failed!");
}

VOID _UIPasswordTextFieldUnregisterForEvents(DUView *view) {
  if (!view->screen) {
    UI_ERROR_LOG("textField->screen is NULL");
    return;
  }
  if (EFI_ERROR(DUScreenUnregisterResponder(view->screen, view))) UI_ERROR_LOG("DUScreenUnregisterResponder failed");
}

VOID PasswordFieldDestroy(DUView *view) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(view);
  if (!f) return;
  StopBlinkingTimer(f);
  if (f->focused && view->screen) DUScreenUnregisterResponder(view->screen, view);
  for (EFITextInput *&text : f->texts) {
    EFITextInputDestroy(text);
    text = nullptr;
  }
  // The pixels may show the typed characters.
  if (view->pixels)
    SecureZeroMemory(view->pixels, static_cast<UINTN>(view->imageSize.width) * view->imageSize.height * sizeof(DUPixel));
  FreePoolIfAny(f->cursor);
  _UIPasswordTextFieldFreeGlyphs(f);
  SecureZeroMemory(f, sizeof(*f));
  FreePoolIfAny(f);
  view->userData = nullptr;
}

// Applies one key to the text of one keyboard type, with the recovery-key rules.
VOID ApplyKey(UIPasswordTextField *f, EFITextInput *text, UINT16 keyCode, UINT8 modifiers, UINT32 type) {
  const EFIKeyboardLayout *layout = f->keyboardLayout;
  UINT16 vk = EFIVirtualKeyCodeForKeyCode(keyCode, type);
  UINT32 length = EFITextInputLength(text);
  const CHAR16 *units = EFITextInputCharacters(text);
  BOOLEAN atEnd = length > 0 && text->insertionIndex == length;
  CHAR16 last = atEnd ? units[length - 1] : 0;
  CHAR16 c = FirstUnit(layout, vk, modifiers, type);
  if (f->recoveryKeyMode && !EFIIsNonPrintingCharacter(c)) {
    CHAR16 before = text->insertionIndex > 0 && text->insertionIndex <= length ? units[text->insertionIndex - 1] : 0;
    if ((c == kDash && before == kDash) || !UIRecoveryKeyUnitAllowed(c) ||
        EFITextInputCharacterCount(text) >= kUIRecoveryKeyLength) {
      SecureZeroMemory(&c, sizeof(c));
      SecureZeroMemory(&last, sizeof(last));
      return;
    }
  }
  EFITextInputAppend(text, layout, vk, modifiers, type);
  if (f->recoveryKeyMode && atEnd) {
    if (last == kDash && c == kBackspace) {
      // The automatic dash goes with the character before it.
      EFITextInputAppend(text, layout, vk, modifiers, type);
    } else if (c != kBackspace && c != kDash && UIRecoveryKeyGroupEnds(EFITextInputCharacterCount(text))) {
      EFITextInputInsert(text, &kDash, 1);
    }
  }
  SecureZeroMemory(&c, sizeof(c));
  SecureZeroMemory(&last, sizeof(last));
}

}  // namespace

BOOLEAN UIRecoveryKeyUnitAllowed(CHAR16 c) { return c == kDash || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z'); }

BOOLEAN UIRecoveryKeyGroupEnds(UINT32 count) { return count == 4 || count == 9 || count == 14 || count == 19 || count == 24; }

BOOLEAN DUGetCapsLockState() {
  ORVEL_EVENT_PROTOCOL *events = GetEventService();
  BOOLEAN on = false;
  if (!events || !events->IsCapsLockOn || EFI_ERROR(events->IsCapsLockOn(&on))) return false;
  return on;
}

UIPasswordTextField *UIPasswordTextFieldRecord(DUView *field) {
  if (!field || field->kind != kDUViewKindPasswordField) return nullptr;
  return static_cast<UIPasswordTextField *>(field->userData);
}

UINTN UIPasswordTextFieldCreate(DUView **out, DURect frame, const UIPasswordTextFieldImages *images,
                                const EFIKeyboardLayout *keyboardLayout, BOOLEAN lightCursor) {
  if (!out) return UI_ERROR_LOG("textField is NULL");
  *out = nullptr;
  if (!images) return UI_ERROR_LOG("images is NULL");
  if (frame.width <= 0 || frame.height <= 0) return UI_ERROR_LOG("DUViewCreateWithImage failed");
  DUView *view = nullptr;
  DUPixel *pixels = static_cast<DUPixel *>(
      AllocateZeroPool(static_cast<UINTN>(frame.width) * static_cast<UINTN>(frame.height) * sizeof(DUPixel)));
  if (!pixels || EFI_ERROR(DUViewCreate(&view, frame))) {
    FreePoolIfAny(pixels);
    return UI_ERROR_LOG("DUViewCreateWithImage failed");
  }
  view->pixels = pixels;
  view->imageSize = {frame.height, frame.width};
  if (EFI_ERROR(DUViewSetFrame(view, frame))) {
    DUViewDestroy(view);
    return UI_ERROR_LOG("DUViewSetFrame failed");
  }
  UIPasswordTextField *f = static_cast<UIPasswordTextField *>(AllocateZeroPool(sizeof(UIPasswordTextField)));
  if (!f) {
    DUViewDestroy(view);
    return UI_ERROR_LOG("AllocateZeroPool failed");
  }
  view->kind = kDUViewKindPasswordField;
  DUViewSetCallbacks(view, nullptr, PasswordFieldDestroy, nullptr, f);
  f->images = *images;
  f->keyboardLayout = keyboardLayout;
  f->enabled = true;
  BOOLEAN twice = DUGetDoubleDensity();
  f->cursorSize = twice ? DUSize{34, 2} : DUSize{17, 1};
  UINTN cursorPixels = static_cast<UINTN>(f->cursorSize.width) * static_cast<UINTN>(f->cursorSize.height);
  f->cursor = static_cast<DUPixel *>(AllocateZeroPool(cursorPixels * sizeof(DUPixel)));
  bool made = f->cursor != nullptr;
  for (EFITextInput *&text : f->texts) made = made && EFITextInputCreate(&text) == 0;
  if (!made) {
    DUViewDestroy(view);
    return UI_ERROR_LOG("AllocateZeroPool failed");
  }
  DUPixel colour = lightCursor ? DUColor(255, 255, 255, 0) : DUColor(100, 100, 100, 0);
  for (UINTN i = 0; i < cursorPixels; i++) f->cursor[i] = colour;
  f->shownText = f->texts[0];
  _UIPasswordTextFieldDrawInBuffer(view, false);
  *out = view;
  return 0;
}

UINTN UIPasswordTextFieldSetFocus(DUView *field, BOOLEAN focus) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) return UI_ERROR_LOG("textField is NULL");
  focus = focus ? true : false;
  if (f->focused == focus) return 0;
  if (focus) {
    _UIPasswordTextFieldRegisterForEvents(field);
    _UIPasswordTextFieldStartBlinkingTimer(field, f);
  } else {
    _UIPasswordTextFieldUnregisterForEvents(field);
    StopBlinkingTimer(f);
  }
  f->cursorVisible = f->focused = focus;
  RedrawScreen(field);
  return 0;
}

BOOLEAN UIPasswordTextFieldHasFocus(DUView *field) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  return f && f->focused;
}

BOOLEAN UIPasswordTextFieldIsEmpty(DUView *field) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) return true;
  for (EFITextInput *text : f->texts)
    if (EFITextInputLength(text)) return false;
  return true;
}

BOOLEAN UIPasswordTextFieldLengthDidChange(DUView *field) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  return f && f->lengthChanged;
}

const CHAR16 *UIPasswordTextFieldGetPassword(DUView *field, UINT32 keyboardType) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) {
    UI_ERROR_LOG("textField is NULL");
    return nullptr;
  }
  for (UINT32 i = 0; i < 3; i++)
    if (kEFIKeyboardTypes[i] == keyboardType) return EFITextInputCharacters(f->texts[i]);
  UI_ERROR_LOG("unknown keyboard type %d", keyboardType);
  return nullptr;
}

UINTN UIPasswordTextFieldSetEnabled(DUView *field, BOOLEAN enabled) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) return UI_ERROR_LOG("textField is NULL");
  f->enabled = enabled;
  RedrawScreen(field);
  return 0;
}

UINTN UIPasswordTextFieldSelectAll(DUView *field) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) return UI_ERROR_LOG("textField is NULL");
  f->allSelected = true;
  RedrawScreen(field);
  return 0;
}

UINTN UIPasswordTextFieldSetForceCapsLock(DUView *field, BOOLEAN on) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) return UI_ERROR_LOG("textField is NULL");
  f->forceCapsLock = on;
  return 0;
}

UINTN UIPasswordTextFieldSetShowsCharacters(DUView *field, BOOLEAN on) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) return UI_ERROR_LOG("textField is NULL");
  f->showsCharacters = on;
  return 0;
}

UINTN UIPasswordTextFieldSetRecoveryKeyMode(DUView *field, BOOLEAN on) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) return UI_ERROR_LOG("textField is NULL");
  f->recoveryKeyMode = on;
  return 0;
}

UINTN UIPasswordTextFieldSetTextChangedCallback(DUView *field, UIPasswordTextFieldCallback callback, VOID *context) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) return UI_ERROR_LOG("textField is NULL");
  f->textChanged = callback;
  f->textChangedContext = context;
  return 0;
}

UINTN UIPasswordSetKeyboardLayout(DUView *field, const EFIKeyboardLayout *keyboardLayout) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) return UI_ERROR_LOG("textField is NULL");
  if (!keyboardLayout) return UI_ERROR_LOG("keyboardLayout is NULL");
  f->keyboardLayout = keyboardLayout;
  return 0;
}

UINTN UIPasswordTextFieldZeroOut(DUView *field) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) return UI_ERROR_LOG("textField is nil");
  for (EFITextInput *text : f->texts) EFITextInputZero(text);
  if (f->textChanged) f->textChanged(field, f->textChangedContext);
  f->lengthChanged = false;
  _UIPasswordTextFieldDrawInBuffer(field, false);
  return 0;
}

UINTN UIPasswordTextFieldKeyDown(DUView *field, UINT16 keyCode, UINT32 modifiers) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) return UI_ERROR_LOG("textField is NULL");
  UINT8 layoutModifiers = LayoutModifiers(modifiers);
  if (modifiers & kHidCommand) {
    // Command chords never type; command-A selects all, whichever keyboard type maps the key to "a".
    static constexpr UINT32 kOrder[3] = {46, 45, 47};
    for (UINT32 type : kOrder) {
      if (FirstUnit(f->keyboardLayout, EFIVirtualKeyCodeForKeyCode(keyCode, type), 0, type) == u'a') {
        f->allSelected = true;
        RedrawScreen(field);
        break;
      }
    }
    return 0;
  }
  if (f->allSelected) {
    UIPasswordTextFieldZeroOut(field);
    f->allSelected = false;
  }
  if (f->forceCapsLock || DUGetCapsLockState()) layoutModifiers |= kEFILayoutModifierCapsLock;
  UINT32 before = EFITextInputCharacterCount(f->shownText);
  ApplyKey(f, f->texts[0], keyCode, layoutModifiers, kEFIKeyboardTypes[0]);
  ApplyKey(f, f->texts[2], keyCode, layoutModifiers, kEFIKeyboardTypes[2]);
  ApplyKey(f, f->texts[1], keyCode, layoutModifiers, kEFIKeyboardTypes[1]);
  UINT32 after = EFITextInputCharacterCount(f->shownText);
  f->cursorVisible = true;
  f->lengthChanged = before != after;
  if (f->textChanged) f->textChanged(field, f->textChangedContext);
  f->lengthChanged = false;
  RedrawScreen(field);
  return 0;
}

BOOLEAN _UIPasswordTextFieldHandleEvent(DUView *view, InputEvent *event, VOID *) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(view);
  if (!f || !event || !(event->Kind & kInputEventKeyStroke) || !event->Data) return false;
  const InputEventKey *key = reinterpret_cast<const InputEventKey *>(event->Data);
  // Typing keeps the cursor steady: the blink starts over after each key.
  StopBlinkingTimer(f);
  f->cursorVisible = true;
  UIPasswordTextFieldKeyDown(view, key->Usage, event->Modifiers);
  if (f->focused) _UIPasswordTextFieldStartBlinkingTimer(view, f);
  return true;
}
