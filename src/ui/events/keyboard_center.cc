#include "ui/events/keyboard_center.h"

#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "ui/events/event_service.h"

namespace {

constexpr UINT16 kKeyCodeBase = 0x7000;
constexpr UINT16 kNoKeyCode = 0xFFFF;

constexpr UINT16 kUsageReturn = 0x28;
constexpr UINT16 kUsageEscape = 0x29;
constexpr UINT16 kUsageTab = 0x2B;
constexpr UINT16 kUsageSpace = 0x2C;
constexpr UINT16 kUsageF1 = 0x3A;
constexpr UINT16 kUsageF2 = 0x3B;
constexpr UINT16 kUsageF5 = 0x3E;
constexpr UINT16 kUsageRightArrow = 0x4F;
constexpr UINT16 kUsageLeftArrow = 0x50;
constexpr UINT16 kUsageDownArrow = 0x51;
constexpr UINT16 kUsageUpArrow = 0x52;
constexpr UINT16 kUsageKeypadEnter = 0x58;

// HID modifier bits, left and right together.
constexpr UINT16 kModControl = 0x11;
constexpr UINT16 kModShift = 0x22;
constexpr UINT16 kModOption = 0x44;
constexpr UINT16 kModCommand = 0x88;

ORVEL_EVENT_PROTOCOL *__OrvelEventProtocol(KeyboardCenter *center) {
  if (!center->priv.events) center->priv.events = GetEventService();
  if (!center->priv.events)
    UIErrorLog("__OrvelEventProtocol", __LINE__, "ObtainCurrentOrvelEventProtocol failed! Impossible to get ORVEL_EVENT_PROTOCOL");
  return center->priv.events;
}

UINT16 __keyCodeFromOrvelEvent(const InputEvent *event) {
  if (!event) {
    UIErrorLog(__func__, __LINE__, "event is NULL");
    return 1;
  }
  // Only key kinds carry a key record; modifier changes have none.
  if (!(event->Kind & (kInputEventKeyStroke | kInputEventKeyPressed)) || !event->Data) return kNoKeyCode;
  return reinterpret_cast<const InputEventKey *>(event->Data)->Usage;
}

UINT16 __modifiersFromOrvelEvent(const InputEvent *event) {
  if (!event) {
    UIErrorLog(__func__, __LINE__, "event is NULL");
    return 1;
  }
  return static_cast<UINT16>(event->Modifiers);
}

// The key record travels with its deferred call: code, modifiers, the key-down flag and a mark that it is there.
constexpr UINT64 kPackedKeyMark = UINT64(1) << 40;

UINT64 PackKey(const KeyEvent &key) {
  return kPackedKeyMark | key.keyCode | (UINT64(key.modifiers) << 16) | (UINT64(key.keyDown ? 1 : 0) << 32);
}

VOID RestoreKey(KeyboardCenter *center, UINT64 packed) {
  if (!(packed & kPackedKeyMark)) return;
  center->priv.lastKey.keyCode = static_cast<UINT16>(packed);
  center->priv.lastKey.modifiers = static_cast<UINT16>(packed >> 16);
  center->priv.lastKey.keyDown = (packed >> 32) & 1;
}

bool AllHeld(UINT16 modifiers, UINT16 mask) { return (modifiers & mask) != 0; }

bool AllFourHeld(UINT16 modifiers) {
  return AllHeld(modifiers, kModCommand) && AllHeld(modifiers, kModShift) && AllHeld(modifiers, kModControl) &&
         AllHeld(modifiers, kModOption);
}

KeyboardAction SlotForKey(const KeyboardActions *actions, const KeyEvent *key) {
  if ((key->keyCode & 0xFF00) != kKeyCodeBase) return actions->otherKey;
  UINT16 usage = key->keyCode & 0xFF;
  UINT16 mods = key->modifiers;
  switch (usage) {
    case kUsageUpArrow: return actions->up;
    case kUsageDownArrow: return actions->down;
    case kUsageLeftArrow: return actions->left;
    case kUsageRightArrow: return actions->right;
    case kUsageEscape: return actions->escape;
    case kUsageReturn:
    case kUsageKeypadEnter: return actions->enter;
    case kUsageTab: return actions->tab;
    case kUsageF5:
      if (AllHeld(mods, kModCommand)) return actions->commandF5;
      break;
    case kUsageF1:
      if (AllFourHeld(mods)) return actions->commandShiftControlOptionF1;
      break;
    case kUsageF2:
      if (AllFourHeld(mods)) return actions->commandShiftControlOptionF2;
      break;
    case kUsageSpace:
      if (AllHeld(mods, kModCommand)) return actions->commandSpace;
      break;
    default: break;
  }
  return actions->otherKey;
}

}  // namespace

UINTN KeyboardCenterCreate(KeyboardCenter **out, VOID *context) {
  if (!out) return UI_ERROR_LOG("kcenter is NULL");
  *out = nullptr;
  KeyboardCenter *center = static_cast<KeyboardCenter *>(AllocateZeroPool(sizeof(KeyboardCenter)));
  if (!center) return UI_ERROR_LOG("AllocateZeroPool failed");
  center->context = context;
  *out = center;
  return 0;
}

VOID KeyboardCenterDestroy(KeyboardCenter *center) {
  if (!center) return;
  if (center->priv.eventHandle) KeyboardCenterStop(center);
  FreePoolIfAny(center);
}

UINTN KeyboardCenterStart(KeyboardCenter *center) {
  if (!center) return UI_ERROR_LOG("kcenter is NULL");
  if (center->priv.eventHandle)
    return UI_ERROR_LOG("kcenter->priv.eventHandle is not NULL, keyboard center was already started?");
  ORVEL_EVENT_PROTOCOL *ae = __OrvelEventProtocol(center);
  if (!ae) return 1;
  ORVEL_EVENT_HANDLE handle = nullptr;
  EFI_STATUS status = ae->RegisterHandler(kKeyboardCenterEventMask, _KA_KeyboardEventHandler, &handle, center);
  if (EFI_ERROR(status)) return UI_ERROR_LOG("ae->RegisterHandler failed: %d", static_cast<INT32>(status));
  center->priv.eventHandle = handle;
  return 0;
}

UINTN KeyboardCenterStop(KeyboardCenter *center) {
  if (!center) return UI_ERROR_LOG("kcenter is NULL");
  if (!center->priv.eventHandle)
    return UI_ERROR_LOG("kcenter->priv.eventHandle is NULL, keyboard center was not started?");
  ORVEL_EVENT_PROTOCOL *ae = __OrvelEventProtocol(center);
  if (!ae) return 1;
  EFI_STATUS status = ae->UnregisterHandler(center->priv.eventHandle);
  if (EFI_ERROR(status)) return UI_ERROR_LOG("ae->UnregisterHandler(ka->eventHandle) failed: %d", static_cast<INT32>(status));
  center->priv.eventHandle = nullptr;
  return 0;
}

UINTN KeyboardCenterClearActions(KeyboardCenter *center) {
  if (!center) return UI_ERROR_LOG("kcenter is NULL");
  center->actions = {};
  return 0;
}

KeyboardActions *KeyboardCenterActions(KeyboardCenter *center) {
  if (!center) {
    UI_ERROR_LOG("kcenter is NULL");
    return nullptr;
  }
  return &center->actions;
}

VOID EFIAPI _KA_KeyboardEventHandler(InputEvent *event, VOID *inUserData) {
  KeyboardCenter *center = static_cast<KeyboardCenter *>(inUserData);
  if (!center) {
    UI_ERROR_LOG("inUserData is NULL, expected KeyboardCenterRef");
    return;
  }
  center->eventCount = center->eventCount + 1;
  center->priv.lastKey.keyCode = __keyCodeFromOrvelEvent(event);
  center->priv.lastKey.modifiers = __modifiersFromOrvelEvent(event);
  if (!event) return;
  UINT64 self = reinterpret_cast<UINT64>(center);
  if (event->Kind & kInputEventKeyStroke) {
    center->priv.lastKey.keyDown = true;
    RunLoopExecuteDeferredFunc(_KA_defferred_KeyboardEventHandler_keyDown, self, PackKey(center->priv.lastKey),
                               "_KA_defferred_KeyboardEventHandler_keyDown");
  } else if (event->Kind & (kInputEventModifiersPressed | kInputEventModifiersReleased)) {
    center->priv.lastKey.keyDown = (event->Kind & kInputEventModifiersPressed) != 0;
    RunLoopExecuteDeferredFunc(_KA_defferred_KeyboardEventHandler_modifiers, self, PackKey(center->priv.lastKey),
                               "_KA_defferred_KeyboardEventHandler_modifiers");
  }
}

UINT64 _KA_defferred_KeyboardEventHandler_keyDown(RunLoop *, UINT64 centerArg, UINT64 key) {
  KeyboardCenter *center = reinterpret_cast<KeyboardCenter *>(centerArg);
  if (!center) return UI_ERROR_LOG("kcenter is NULL");
  RestoreKey(center, key);
  KeyboardAction action = SlotForKey(&center->actions, &center->priv.lastKey);
  if (action) action(center, &center->priv.lastKey);
  if (center->actions.afterEveryKey) center->actions.afterEveryKey(center, &center->priv.lastKey);
  return 0;
}

UINT64 _KA_defferred_KeyboardEventHandler_modifiers(RunLoop *, UINT64 centerArg, UINT64 key) {
  KeyboardCenter *center = reinterpret_cast<KeyboardCenter *>(centerArg);
  if (!center) return UI_ERROR_LOG("kcenter is NULL");
  RestoreKey(center, key);
  if (center->actions.modifiersChanged) center->actions.modifiersChanged(center, &center->priv.lastKey);
  return 0;
}
