// The keyboard center: keyboard notifications of the event service become calls of a table of actions that
// the login window refills for each pane. The notification only records the key and posts a deferred call;
// every action runs in the run loop. Text fields take their keys as screen responders instead.
#pragma once

#include "efi/types.h"
#include "platform/event_protocol.h"
#include "ui/events/run_loop.h"

struct KeyboardCenter;

// The most recent key notification: HID modifier bits, key code 0x7000 + HID usage (0xFFFF without key data).
struct KeyEvent {
  UINT16 modifiers;
  UINT16 keyCode;
  BOOLEAN keyDown;  // key stroke, or for a modifier change whether it was a press
};

// The status is not used.
typedef UINTN (*KeyboardAction)(KeyboardCenter *center, KeyEvent *event);

enum KeyboardActionSlot : UINT32 {
  kKeyboardActionUp = 0,
  kKeyboardActionDown,
  kKeyboardActionLeft,
  kKeyboardActionRight,
  kKeyboardActionEscape,
  kKeyboardActionEnter,
  kKeyboardActionTab,
  kKeyboardActionCommandF5,
  kKeyboardActionAllModifiersF1,  // command, shift, control and option held
  kKeyboardActionAllModifiersF2,
  kKeyboardActionCommandSpace,
  kKeyboardActionModifiersChanged,
  kKeyboardActionOtherKey,
  kKeyboardActionAfterEveryKey,
  kKeyboardActionCount
};

struct KeyboardActions {
  KeyboardAction up;
  KeyboardAction down;
  KeyboardAction left;
  KeyboardAction right;
  KeyboardAction escape;
  KeyboardAction enter;
  KeyboardAction tab;
  KeyboardAction commandF5;
  KeyboardAction commandShiftControlOptionF1;
  KeyboardAction commandShiftControlOptionF2;
  KeyboardAction commandSpace;
  KeyboardAction modifiersChanged;
  KeyboardAction otherKey;
  KeyboardAction afterEveryKey;
};
static_assert(sizeof(KeyboardActions) == kKeyboardActionCount * sizeof(KeyboardAction));

struct KeyboardCenterPrivate {
  ORVEL_EVENT_PROTOCOL *events;    // fetched at the first start and kept
  ORVEL_EVENT_HANDLE eventHandle;  // null while stopped
  KeyEvent lastKey;
};

struct KeyboardCenter {
  KeyboardActions actions;
  VOID *context;  // the owner
  volatile UINT32 eventCount;  // notifications received; the idle check reads it
  KeyboardCenterPrivate priv;
};

// Event kinds the center listens to: key strokes and modifier presses and releases.
constexpr UINT32 kKeyboardCenterEventMask = 0xD00;

// A zero-filled center for the owner: 0, or 1 without a place for it (or without pool).
UINTN KeyboardCenterCreate(KeyboardCenter **out, VOID *context);
// Stops the center if it is running and frees it. Null is ignored.
VOID KeyboardCenterDestroy(KeyboardCenter *center);
// Registers for keyboard events; 1 when already started or the event service refuses.
UINTN KeyboardCenterStart(KeyboardCenter *center);
// 1 when not started or the event service refuses.
UINTN KeyboardCenterStop(KeyboardCenter *center);
// Empties all 14 slots.
UINTN KeyboardCenterClearActions(KeyboardCenter *center);
// The table to fill; null without a center.
KeyboardActions *KeyboardCenterActions(KeyboardCenter *center);

// The notification handler (exposed for the tests) and the two deferred dispatches it posts. Each posted call
// carries the key record of the event that posted it (`key`, packed by the handler), so that a second event
// arriving before the run loop gets round to the first (a modifier and a key in the same keyboard tick) does not
// take the first one's key away; the call makes it the last key again before it dispatches.
VOID EFIAPI _KA_KeyboardEventHandler(InputEvent *event, VOID *inUserData);
UINT64 _KA_defferred_KeyboardEventHandler_keyDown(RunLoop *loop, UINT64 center, UINT64 key);
UINT64 _KA_defferred_KeyboardEventHandler_modifiers(RunLoop *loop, UINT64 center, UINT64 key);
