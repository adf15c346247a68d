#include "ui/widgets/push_button.h"

#include "lib/memory_utils.h"
#include "lib/pool.h"
#include "ui/drawing/compositing.h"
#include "ui/drawing/screen.h"
#include "ui/events/responder.h"
#include "ui/events/run_loop.h"
#include "ui/events/timers.h"
#include "ui/widgets/radio_group.h"

namespace {

constexpr INT32 kLabelInset = 24;
constexpr INT32 kLabelBottomMargin = 11;

bool IsButton(const DUView *view) { return view && view->kind == kDUViewKindPushButton && view->userData; }

UINTN ImageBytes(DUSize size) { return static_cast<UINTN>(size.width) * static_cast<UINTN>(size.height) * sizeof(DUPixel); }

// One cache entry per state: the state rides in the top byte of the image key.
VOID UpdateImageKey(DUView *view, UINT32 state) {
  view->imageKey = (view->imageKey & 0xFFFFFF) | (1ull << (24 + (state & 7)));
}

DUPixel *StateImage(Button *b) {
  if (b->state == kButtonStateNormal) return b->images[0];
  if (b->state == kButtonStateSelected) return b->images[1];
  return b->images[2];
}

VOID Redraw(DUView *view) {
  Button *b = ButtonRecord(view);
  view->dirty = true;
  if (b && b->group && b->group->screen) DUViewSetNeedsDisplay(b->group);
  else DUViewSetNeedsDisplay(view);
}

VOID SetStateQuiet(DUView *view, UINT32 state) {
  Button *b = ButtonRecord(view);
  if (b->state == state) return;
  b->state = state;
  UpdateImageKey(view, state);
  view->dirty = true;
}

EFI_STATUS ButtonDraw(DUView *view, const DURect *damage, DUPixel *screen, DUSize screenSize) {
  Button *b = ButtonRecord(view);
  if (!b || !damage || !screen) return EFI_INVALID_PARAMETER;
  DUPixel *image = StateImage(b);
  if (!image) return EFI_NOT_FOUND;
  view->cache.key = view->imageKey;
  EFI_STATUS status = DUCompositePixelBuffers(screen, screenSize, damage, image, b->size, {view->frame.x, view->frame.y},
                                              view->transparency, &view->cache);
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) return status;
  DUView *label = b->label;
  if (label && label->pixels) {
    DURect area = DURectMake(view->frame.x + kLabelInset, view->frame.y, view->frame.width - kLabelInset, view->frame.height);
    DURect clip;
    if (!EFI_ERROR(DURectIntersection(&area, damage, &clip))) {
      DUPoint origin = {view->frame.x + kLabelInset, view->frame.y + view->frame.height - label->imageSize.height - kLabelBottomMargin};
      DUCompositePixelBuffers(screen, screenSize, &clip, label->pixels, label->imageSize, origin, label->transparency, nullptr);
    }
  }
  return status;
}

VOID ButtonDestroy(DUView *view) {
  Button *b = ButtonRecord(view);
  if (!b) return;
  TimerDestroy(b->highlightTimer);
  if (b->group) RadioGroupForget(b->group, view);
  for (DUPixel *&image : b->images) {
    FreePoolIfAny(image);
    image = nullptr;
  }
  FreePoolIfAny(b);
  view->userData = nullptr;
}

VOID Register(DUView *view, UINT32 mask) {
  if (view->screen) DUScreenRegisterResponder(view->screen, view, mask, ButtonHandleEvent, nullptr);
}

VOID ButtonAdded(DUView *view, DUScreen *) {
  Button *b = ButtonRecord(view);
  if (b && b->responderEnabled) Register(view, kButtonEventMask);
}

UINT64 Highlight_deferred(RunLoop *, UINT64 handle, UINT64) {
  DUView *view = static_cast<DUView *>(UIHandleResolve(handle));
  Button *b = view ? ButtonRecord(view) : nullptr;
  if (!b || !b->highlightPending) return 0;
  b->highlightPending = false;
  if (b->pressed && b->pointerInside) {
    SetStateQuiet(view, kButtonStateHighlighted);
    Redraw(view);
  }
  return 0;
}

VOID EFIAPI HighlightElapsed(EFI_EVENT, VOID *handle) {
  RunLoopPostOnce(Highlight_deferred, reinterpret_cast<UINT64>(handle), 0, "_UIButtonHighlight");
}

EFI_STATUS CopyImages(Button *b, const DUPixel *normal, const DUPixel *selected, const DUPixel *highlighted, DUSize size) {
  const DUPixel *sources[3] = {normal, selected, highlighted};
  DUPixel *copies[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; i++) {
    if (!sources[i]) continue;
    copies[i] = static_cast<DUPixel *>(AllocateCopyPool(ImageBytes(size), sources[i]));
    if (!copies[i]) {
      for (DUPixel *c : copies) FreePoolIfAny(c);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  for (int i = 0; i < 3; i++) {
    FreePoolIfAny(b->images[i]);
    b->images[i] = copies[i];
  }
  b->size = size;
  return EFI_SUCCESS;
}

BOOLEAN HandlePointer(DUView *view, Button *b, InputEvent *event) {
  BOOLEAN inside = DURectContainsPoint(&view->frame, {event->X, event->Y});
  if (event->Kind == kInputEventPointerMoved) {
    if (b->pressed) {
      b->pointerInside = inside;
      UINT32 state = inside ? kButtonStateHighlighted : b->statePressed;
      if (state != b->state) {
        SetStateQuiet(view, state);
        Redraw(view);
      }
    }
    return false;
  }
  UINT64 action = event->Data & (kInputActionDown | kInputActionUp | kInputActionClick | kInputActionDoubleClick);
  if (action == kInputActionDown) {
    if (!inside) return false;
    b->pointerInside = true;
    if (b->group) {
      DUView *selected = nullptr;
      if (!EFI_ERROR(RadioGroupSelected(b->group, &selected)) && selected == view) return true;
    }
    b->statePressed = b->state;
    b->pressed = true;
    if (b->actOnPress && b->action) b->action(view, event, b->actionData);
    Register(view, kButtonPressedEventMask);
    if (!b->group) {
      SetStateQuiet(view, kButtonStateHighlighted);
    } else {
      TimerDestroy(b->highlightTimer);
      b->highlightTimer = TimerCreate(HighlightElapsed, reinterpret_cast<VOID *>(view->handle), kButtonGroupHighlightDelay, false);
      b->highlightPending = b->highlightTimer != nullptr;
    }
    Redraw(view);
    return true;
  }
  if (action == kInputActionUp) {
    Register(view, kButtonEventMask);
    BOOLEAN consumed = false;
    if (inside && b->pressed) {
      UINT32 state = kButtonStateNormal;
      if (b->toggle && b->group) state = kButtonStateSelected;
      else if (b->toggle) state = b->statePressed == kButtonStateNormal ? kButtonStateSelected : kButtonStateNormal;
      if (b->toggle && b->group) RadioGroupSelect(b->group, view);
      else SetStateQuiet(view, state);
      b->statePressed = state;
      if (!b->actOnPress && b->action) b->action(view, event, b->actionData);
      consumed = true;
    } else if (b->pressed) {
      // Released outside: back to the image before the press.
      SetStateQuiet(view, b->statePressed);
    }
    BOOLEAN wasPressed = b->pressed;
    b->pressed = false;
    b->pointerInside = inside;
    if (wasPressed) Redraw(view);
    return consumed;
  }
  if (action == kInputActionDoubleClick && inside) {
    if (b->action) b->action(view, event, b->actionData);
    return false;
  }
  return false;
}

BOOLEAN HandleKey(DUView *view, Button *b, InputEvent *event) {
  if (!b->matchCharacter && !b->matchUsage) return false;
  const InputEventKey *key = reinterpret_cast<const InputEventKey *>(event->Data);
  if (!key) return false;
  BOOLEAN match = (b->matchCharacter && key->Key.UnicodeChar == b->keyCharacter) || (b->matchUsage && key->Usage == b->keyUsage);
  if (!match) return false;
  if (b->action) b->action(view, event, b->actionData);
  return true;
}

}  // namespace

Button *ButtonRecord(DUView *button) { return IsButton(button) ? static_cast<Button *>(button->userData) : nullptr; }

BOOLEAN ButtonHandleEvent(DUView *view, InputEvent *event, VOID *) {
  Button *b = ButtonRecord(view);
  if (!b || !event || !b->responderEnabled) return false;
  if (event->Kind == kInputEventPointerMoved || event->Kind == kInputEventPointerButton) return HandlePointer(view, b, event);
  if (event->Kind & 0xFF00) return HandleKey(view, b, event);
  return false;
}

EFI_STATUS ButtonCreate(DUView **out, const DUPixel *normal, const DUPixel *selected, const DUPixel *highlighted,
                        DUSize size, DUPoint origin) {
  if (!out || !normal || !selected || !highlighted || size.width <= 0 || size.height <= 0) return EFI_INVALID_PARAMETER;
  *out = nullptr;
  DUView *view = nullptr;
  EFI_STATUS status = DUViewCreate(&view, DURectMake(origin.x, origin.y, size.width, size.height));
  if (EFI_ERROR(status)) return status;
  Button *b = static_cast<Button *>(AllocateZeroPool(sizeof(Button)));
  if (!b) {
    DUViewDestroy(view);
    return EFI_OUT_OF_RESOURCES;
  }
  status = CopyImages(b, normal, selected, highlighted, size);
  if (EFI_ERROR(status)) {
    FreePoolIfAny(b);
    DUViewDestroy(view);
    return status;
  }
  b->state = b->statePressed = kButtonStateNormal;
  b->responderEnabled = true;
  view->kind = kDUViewKindPushButton;
  view->imageSize = size;
  view->imageKey = reinterpret_cast<UINTN>(view) & 0xFFFFFF;
  UpdateImageKey(view, b->state);
  DUViewSetCallbacks(view, ButtonDraw, ButtonDestroy, nullptr, b);
  view->addedToScreen = ButtonAdded;
  if (view->screen) Register(view, kButtonEventMask);
  *out = view;
  return EFI_SUCCESS;
}

EFI_STATUS ButtonSetImages(DUView *button, const DUPixel *normal, const DUPixel *selected, const DUPixel *highlighted,
                           DUSize size) {
  Button *b = ButtonRecord(button);
  if (!b || !normal || !selected || !highlighted || size.width <= 0 || size.height <= 0) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CopyImages(b, normal, selected, highlighted, size);
  if (EFI_ERROR(status)) return status;
  button->imageSize = size;
  DUImageCacheFree(&button->cache);
  button->dirty = true;
  return EFI_SUCCESS;
}

EFI_STATUS ButtonSetState(DUView *button, UINT32 state) {
  Button *b = ButtonRecord(button);
  if (!b) return EFI_INVALID_PARAMETER;
  if (b->state == state) return EFI_SUCCESS;
  b->statePressed = b->state;
  SetStateQuiet(button, state);
  return EFI_SUCCESS;
}

EFI_STATUS ButtonSetAction(DUView *button, ButtonAction action, VOID *userData) {
  Button *b = ButtonRecord(button);
  if (!b) return EFI_INVALID_PARAMETER;
  b->action = action;
  b->actionData = userData;
  return EFI_SUCCESS;
}

EFI_STATUS ButtonSetActOnPress(DUView *button, BOOLEAN on) {
  Button *b = ButtonRecord(button);
  if (!b) return EFI_INVALID_PARAMETER;
  b->actOnPress = on ? true : false;
  return EFI_SUCCESS;
}

EFI_STATUS ButtonSetToggle(DUView *button, BOOLEAN on) {
  Button *b = ButtonRecord(button);
  if (!b) return EFI_INVALID_PARAMETER;
  b->toggle = on ? true : false;
  return EFI_SUCCESS;
}

EFI_STATUS ButtonSetKeyEquivalent(DUView *button, CHAR16 character, BOOLEAN matchCharacter, UINT16 usage, BOOLEAN matchUsage) {
  Button *b = ButtonRecord(button);
  if (!b) return EFI_INVALID_PARAMETER;
  b->keyCharacter = character;
  b->matchCharacter = matchCharacter ? true : false;
  b->keyUsage = usage;
  b->matchUsage = matchUsage ? true : false;
  return EFI_SUCCESS;
}

EFI_STATUS ButtonSetLabel(DUView *button, DUView *label) {
  Button *b = ButtonRecord(button);
  if (!b) return EFI_INVALID_PARAMETER;
  b->label = label;
  button->dirty = true;
  return EFI_SUCCESS;
}

EFI_STATUS ButtonSetGroup(DUView *button, DUView *group) {
  Button *b = ButtonRecord(button);
  if (!b || (group && group->kind != kDUViewKindRadioGroup)) return EFI_INVALID_PARAMETER;
  b->group = group;
  return EFI_SUCCESS;
}

EFI_STATUS ButtonDisable(DUView *button) {
  Button *b = ButtonRecord(button);
  if (!b) return EFI_INVALID_PARAMETER;
  b->responderEnabled = false;
  if (button->screen) DUScreenUnregisterResponder(button->screen, button);
  return EFI_SUCCESS;
}
