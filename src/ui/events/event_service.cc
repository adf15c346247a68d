#include "ui/events/event_service.h"

#include "efi/graphics_output.h"
#include "efi/loaded_image.h"
#include "efi/simple_pointer.h"
#include "efi/uga_draw.h"
#include "lib/firmware_services.h"
#include "lib/list.h"
#include "lib/memory_utils.h"
#include "lib/pool.h"
#include "lib/tracked_events.h"
#include "platform/key_state.h"
#include "ui/events/key_translation.h"
#include "ui/events/timers.h"
#include "ui/events/ui_lock.h"

namespace {

constexpr UINT32 kQueueTag = 0x5176454F;  // "OEvQ"
constexpr UINT32 kHandlerTag = 0x6C64484F;
constexpr UINTN kMaxPointerDevices = 8;
constexpr UINTN kHeldKeySlots = 10;
constexpr UINTN kHandlerNameLength = 32;

// Click timing in pointer ticks of 2 ms, and the distance a click may wander.
constexpr UINT32 kClickMaxPressTicks = 74;
constexpr UINT32 kDoubleClickMaxTicks = 374;
constexpr INT32 kClickSlop = 5;
// Key repeat in keyboard ticks of 10 ms: a stroke at once, then after 500 ms every 50 ms.
constexpr UINT32 kRepeatDelayTicks = 50;
constexpr UINT32 kRepeatIntervalTicks = 5;

constexpr UINT32 kShiftBits = kModifierLeftShift | kModifierRightShift;

struct Handler {
  ListEntry link;
  UINT32 tag;
  UINT32 kindMask;
  ORVEL_EVENT_HANDLER handler;
  VOID *context;
  CHAR8 name[kHandlerNameLength];
  BOOLEAN active;
};

struct QueuedEvent {
  ListEntry link;
  UINT32 tag;
  InputEvent event;
  InputEventKey *key;  // owned, for key kinds
};

struct PointerDevice {
  EFI_HANDLE handle;
  EFI_SIMPLE_POINTER_PROTOCOL *protocol;
  BOOLEAN left, right;  // last state the device reported
};

struct ButtonTrack {
  UINT64 identifier;
  BOOLEAN down;
  INT32 pressX, pressY;
  UINT32 pressTicks;
  UINT32 lastClickKind;  // 0 none, else the action of the last click
  INT32 clickX, clickY;
  UINT32 clickTicks;
};

struct HeldKey {
  UINT16 usage;
  UINT32 counter;
  BOOLEAN active;
};

struct Service {
  BOOLEAN installed;
  BOOLEAN own;
  ORVEL_EVENT_PROTOCOL *active;  // what GetEventService answers
  EFI_HANDLE image;
  EFI_STATUS(EFIAPI *previousUnload)(EFI_HANDLE);
  ListEntry handlers;
  ListEntry queue;
  UICountingLock lock;
  EFI_EVENT dispatchEvent;
  EFI_EVENT pointerArrivalEvent;
  VOID *pointerRegistration;
  EFI_EVENT pointerTimer;
  EFI_EVENT keyboardTimer;
  BOOLEAN polling;
  PointerDevice devices[kMaxPointerDevices];
  UINTN deviceCount;
  INT32 width, height;
  INT32 x, y;
  ButtonTrack buttons[2];
  ORVEL_KEY_STATE_PROTOCOL *keyState;
  HeldKey keys[kHeldKeySlots];
  UINT16 modifiers;
  BOOLEAN capsLock;
  UINT16 *keyBuffer;
  UINTN keyCapacity;
};

constinit Service gService = {};

EFI_STATUS EFIAPI OwnRegisterHandler(UINT32 kindMask, ORVEL_EVENT_HANDLER handler, ORVEL_EVENT_HANDLE *handle, VOID *context);
EFI_STATUS EFIAPI OwnUnregisterHandler(ORVEL_EVENT_HANDLE handle);
EFI_STATUS EFIAPI OwnSetCursorPosition(const ORVEL_EVENT_POINT *position);
EFI_STATUS EFIAPI OwnSetEventName(ORVEL_EVENT_HANDLE handle, const CHAR8 *name);
EFI_STATUS EFIAPI OwnIsCapsLockOn(BOOLEAN *state);

constinit ORVEL_EVENT_PROTOCOL gOwnProtocol = {kOrvelEventProtocolRevision, OwnRegisterHandler, OwnUnregisterHandler,
                                               OwnSetCursorPosition,        OwnSetEventName,    OwnIsCapsLockOn};

EFI_BOOT_SERVICES *BS() { return gFirmware.BootServices; }

// ---- Events and dispatch ----

VOID Emit(UINT32 kind, UINT64 data, UINT32 modifiers, const EFI_INPUT_KEY *key, UINT16 usage) {
  QueuedEvent *q = static_cast<QueuedEvent *>(AllocateZeroPool(sizeof(QueuedEvent)));
  if (!q) return;
  q->tag = kQueueTag;
  EFI_TIME now;
  if (gFirmware.RuntimeServices && !EFI_ERROR(gFirmware.RuntimeServices->GetTime(&now, nullptr)))
    CopyMemory(q->event.Time, &now, sizeof(q->event.Time));
  q->event.Kind = kind;
  q->event.Data = data;
  q->event.Modifiers = modifiers;
  q->event.X = gService.x;
  q->event.Y = gService.y;
  if (key) {
    q->key = static_cast<InputEventKey *>(AllocateZeroPool(sizeof(InputEventKey)));
    if (!q->key) {
      FreePoolIfAny(q);
      return;
    }
    q->key->Count = 1;
    q->key->Key = *key;
    q->key->Usage = usage;
    q->event.Data = reinterpret_cast<UINT64>(q->key);
  }
  UICountingLockAcquire(&gService.lock);
  ListInsertTail(&gService.queue, &q->link);
  UICountingLockRelease(&gService.lock);
  if (gService.dispatchEvent) BS()->SignalEvent(gService.dispatchEvent);
}

VOID PurgeInactiveHandlers() {
  ListEntry *e = ListNext(&gService.handlers);
  while (e != &gService.handlers) {
    ListEntry *next = ListNext(e);
    Handler *h = LIST_RECORD(e, Handler, link);
    if (!h->active) {
      ListRemove(e);
      h->tag = 0;
      FreePoolIfAny(h);
    }
    e = next;
  }
}

VOID EFIAPI DispatchNotify(EFI_EVENT, VOID *) {
  ListEntry taken;
  ListInit(&taken);
  UICountingLockAcquire(&gService.lock);
  while (!ListIsEmpty(&gService.queue)) {
    ListEntry *e = ListNext(&gService.queue);
    ListRemove(e);
    ListInsertTail(&taken, e);
  }
  UICountingLockRelease(&gService.lock);
  while (!ListIsEmpty(&taken)) {
    ListEntry *e = ListNext(&taken);
    ListRemove(e);
    QueuedEvent *q = LIST_RECORD(e, QueuedEvent, link);
    if (q->tag == kQueueTag)
      for (ListEntry *h = ListNext(&gService.handlers); h != &gService.handlers; h = ListNext(h)) {
        Handler *record = LIST_RECORD(h, Handler, link);
        if (record->active && (record->kindMask & q->event.Kind)) record->handler(&q->event, record->context);
      }
    q->tag = 0;
    FreePoolIfAny(q->key);
    FreePoolIfAny(q);
  }
  PurgeInactiveHandlers();
}

// ---- Pointer ----

BOOLEAN KnownDevice(EFI_HANDLE handle, PointerDevice *out) {
  for (UINTN i = 0; i < gService.deviceCount; i++)
    if (gService.devices[i].handle == handle) {
      *out = gService.devices[i];
      return true;
    }
  return false;
}

// Devices that disappeared are dropped, new ones are reset and added.
VOID RefreshDevices() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  PointerDevice fresh[kMaxPointerDevices];
  UINTN n = 0;
  if (!EFI_ERROR(BS()->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_POINTER_PROTOCOL_GUID, nullptr, &count, &handles))) {
    for (UINTN i = 0; i < count && n < kMaxPointerDevices; i++) {
      PointerDevice device;
      VOID *protocol = nullptr;
      if (EFI_ERROR(BS()->HandleProtocol(handles[i], &EFI_SIMPLE_POINTER_PROTOCOL_GUID, &protocol)) || !protocol) continue;
      if (!KnownDevice(handles[i], &device) || device.protocol != protocol) {
        device = {handles[i], static_cast<EFI_SIMPLE_POINTER_PROTOCOL *>(protocol), false, false};
        device.protocol->Reset(device.protocol, false);
      }
      fresh[n++] = device;
    }
    BS()->FreePool(handles);
  }
  for (UINTN i = 0; i < n; i++) gService.devices[i] = fresh[i];
  gService.deviceCount = n;
}

INT32 AccelerationFor(INT64 magnitude) {
  if (magnitude >= 32) return 6;
  if (magnitude >= 16) return 5;
  if (magnitude >= 8) return 4;
  if (magnitude >= 4) return 3;
  if (magnitude >= 2) return 2;
  return 1;
}

INT64 ScaledMovement(INT32 counts, UINT64 resolution) {
  if (counts == 0) return 0;
  INT64 v = counts;
  v *= AccelerationFor(v < 0 ? -v : v);
  if (resolution == 0 || resolution > 0x7FFFFFFF) return v;
  INT64 moved = v / static_cast<INT64>(resolution);
  if (moved == 0) moved = v < 0 ? -1 : 1;
  return moved;
}

INT32 Clamp(INT64 v, INT32 high) { return v < 0 ? 0 : v > high ? high : static_cast<INT32>(v); }
INT32 Distance(INT32 a, INT32 b) { return a > b ? a - b : b - a; }

VOID StopPointerTimer() {
  TimerDestroy(gService.pointerTimer);
  gService.pointerTimer = nullptr;
}

VOID TrackButton(ButtonTrack *b, BOOLEAN down) {
  if (down == b->down) return;
  b->down = down;
  if (down) {
    b->pressX = gService.x;
    b->pressY = gService.y;
    b->pressTicks = 0;
    Emit(kInputEventPointerButton, b->identifier | kInputActionDown, gService.modifiers, nullptr, 0);
    return;
  }
  Emit(kInputEventPointerButton, b->identifier | kInputActionUp, gService.modifiers, nullptr, 0);
  if (b->pressTicks > kClickMaxPressTicks || Distance(gService.x, b->pressX) > kClickSlop ||
      Distance(gService.y, b->pressY) > kClickSlop)
    return;
  // A click after a double click starts a new pair.
  BOOLEAN twice = b->lastClickKind == kInputActionClick && b->clickTicks <= kDoubleClickMaxTicks &&
                  Distance(gService.x, b->clickX) <= kClickSlop && Distance(gService.y, b->clickY) <= kClickSlop;
  UINT64 action = twice ? kInputActionDoubleClick : kInputActionClick;
  Emit(kInputEventPointerButton, b->identifier | action, gService.modifiers, nullptr, 0);
  b->lastClickKind = static_cast<UINT32>(action);
  b->clickX = gService.x;
  b->clickY = gService.y;
  b->clickTicks = 0;
}

VOID EFIAPI PointerTick(EFI_EVENT, VOID *) {
  RefreshDevices();
  INT64 dx = 0, dy = 0;
  BOOLEAN left = false, right = false;
  for (UINTN i = 0; i < gService.deviceCount; i++) {
    PointerDevice *d = &gService.devices[i];
    EFI_SIMPLE_POINTER_STATE state = {};
    EFI_STATUS status = d->protocol->GetState(d->protocol, &state);
    if (status == EFI_UNSUPPORTED) {
      StopPointerTimer();
      return;
    }
    if (!EFI_ERROR(status)) {
      UINT64 rx = d->protocol->Mode ? d->protocol->Mode->ResolutionX : 1;
      UINT64 ry = d->protocol->Mode ? d->protocol->Mode->ResolutionY : 1;
      dx += ScaledMovement(state.RelativeMovementX, rx);
      dy += ScaledMovement(state.RelativeMovementY, ry);
      d->left = state.LeftButton;
      d->right = state.RightButton;
    }
    left |= d->left;
    right |= d->right;
  }
  INT32 oldX = gService.x, oldY = gService.y;
  gService.x = Clamp(static_cast<INT64>(gService.x) + dx, gService.width);
  gService.y = Clamp(static_cast<INT64>(gService.y) + dy, gService.height);
  for (ButtonTrack &b : gService.buttons) {
    if (b.down && b.pressTicks < 0xFFFFFFFF) b.pressTicks++;
    if (b.clickTicks < 0xFFFFFFFF) b.clickTicks++;
  }
  TrackButton(&gService.buttons[0], left);
  TrackButton(&gService.buttons[1], right);
  if (gService.x != oldX || gService.y != oldY) Emit(kInputEventPointerMoved, kInputPointerMove, gService.modifiers, nullptr, 0);
}

// ---- Keyboard ----

BOOLEAN ReadKeys(UINT16 *modifiers, UINTN *count) {
  for (int attempt = 0; attempt < 4; attempt++) {
    UINTN n = gService.keyCapacity;
    EFI_STATUS status = gService.keyState->ReadKeyState(modifiers, &n, gService.keyBuffer);
    if (!EFI_ERROR(status)) {
      *count = n <= gService.keyCapacity ? n : gService.keyCapacity;
      return true;
    }
    if (status != EFI_BUFFER_TOO_SMALL || n <= gService.keyCapacity || n > 256) return false;
    UINT16 *bigger = static_cast<UINT16 *>(AllocateZeroPool(n * sizeof(UINT16)));
    if (!bigger) return false;
    FreePoolIfAny(gService.keyBuffer);
    gService.keyBuffer = bigger;
    gService.keyCapacity = n;
  }
  return false;
}

BOOLEAN Held(const UINT16 *keys, UINTN count, UINT16 usage) {
  for (UINTN i = 0; i < count; i++)
    if (keys[i] == usage) return true;
  return false;
}

HeldKey *Entry(UINT16 usage) {
  for (HeldKey &k : gService.keys)
    if (k.active && k.usage == usage) return &k;
  return nullptr;
}

VOID EmitKey(UINT32 kind, UINT16 usage, UINT32 modifiers, EFI_INPUT_KEY key) { Emit(kind, 0, modifiers, &key, usage); }

VOID EFIAPI KeyboardTick(EFI_EVENT, VOID *) {
  UINT16 modifiers = 0;
  UINTN count = 0;
  if (!gService.keyState || !ReadKeys(&modifiers, &count)) return;
  const UINT16 *keys = gService.keyBuffer;
  for (HeldKey &k : gService.keys)
    if (k.active && !Held(keys, count, k.usage)) k.active = false;
  UINT16 pressed[kHeldKeySlots];
  UINTN pressedCount = 0;
  for (UINTN i = 0; i < count; i++) {
    UINT16 usage = keys[i];
    if (!usage || Entry(usage)) continue;
    HeldKey *slot = nullptr;
    for (HeldKey &k : gService.keys)
      if (!k.active) {
        slot = &k;
        break;
      }
    if (!slot) continue;
    *slot = {usage, 0, true};
    pressed[pressedCount++] = usage;
    if (usage == kUsageCapsLock) gService.capsLock = !gService.capsLock;
  }
  UINT32 pressWord = modifiers | (gService.capsLock ? kShiftBits : 0);
  for (UINTN i = 0; i < pressedCount; i++)
    EmitKey(kInputEventKeyPressed, pressed[i], pressWord, KeyTranslate(pressed[i], (pressWord & kShiftBits) != 0));
  for (HeldKey &k : gService.keys) {
    if (!k.active) continue;
    if (k.counter == 0 || (k.counter >= kRepeatDelayTicks && (k.counter - kRepeatDelayTicks) % kRepeatIntervalTicks == 0))
      EmitKey(kInputEventKeyStroke, k.usage, modifiers, EventTranslateKeyStroke(k.usage, modifiers, gService.capsLock));
    k.counter++;
    break;  // only the first held key repeats
  }
  UINT16 set = static_cast<UINT16>(modifiers & ~gService.modifiers);
  UINT16 cleared = static_cast<UINT16>(gService.modifiers & ~modifiers);
  gService.modifiers = modifiers;
  if (set) Emit(kInputEventModifiersPressed, 0, set, nullptr, 0);
  if (cleared) Emit(kInputEventModifiersReleased, 0, cleared, nullptr, 0);
}

// ---- Polling ----

VOID ReadScreenSize() {
  gService.width = 800;
  gService.height = 600;
  VOID *protocol = nullptr;
  if (!EFI_ERROR(BS()->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &protocol)) && protocol) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(protocol);
    if (gop->Mode && gop->Mode->Info) {
      gService.width = static_cast<INT32>(gop->Mode->Info->HorizontalResolution);
      gService.height = static_cast<INT32>(gop->Mode->Info->VerticalResolution);
      return;
    }
  }
  if (!EFI_ERROR(BS()->LocateProtocol(&EFI_UGA_DRAW_PROTOCOL_GUID, nullptr, &protocol)) && protocol) {
    EFI_UGA_DRAW_PROTOCOL *uga = static_cast<EFI_UGA_DRAW_PROTOCOL *>(protocol);
    UINT32 w = 0, h = 0, depth = 0, refresh = 0;
    if (!EFI_ERROR(uga->GetMode(uga, &w, &h, &depth, &refresh)) && w && h) {
      gService.width = static_cast<INT32>(w);
      gService.height = static_cast<INT32>(h);
    }
  }
}

VOID StartPolling() {
  gService.deviceCount = 0;
  RefreshDevices();
  ReadScreenSize();
  gService.x = gService.y = 0;
  gService.buttons[0] = {kInputButtonLeft, false, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF};
  gService.buttons[1] = {kInputButtonRight, false, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF};
  gService.pointerTimer = TimerCreateAtCallbackLevel(PointerTick, nullptr, kEventPointerPeriod, true);
  VOID *keyState = nullptr;
  gService.keyState = nullptr;
  if (!EFI_ERROR(BS()->LocateProtocol(&gOrvelKeyStateProtocolGuid, nullptr, &keyState)) && keyState) {
    gService.keyState = static_cast<ORVEL_KEY_STATE_PROTOCOL *>(keyState);
    for (HeldKey &k : gService.keys) k = {};
    gService.modifiers = 0;
    if (!gService.keyBuffer) {
      gService.keyCapacity = 16;
      gService.keyBuffer = static_cast<UINT16 *>(AllocateZeroPool(gService.keyCapacity * sizeof(UINT16)));
      if (!gService.keyBuffer) gService.keyCapacity = 0;
    }
    gService.keyboardTimer = TimerCreateAtCallbackLevel(KeyboardTick, nullptr, kEventKeyboardPeriod, true);
  }
  gService.polling = true;
}

VOID StopPolling() {
  StopPointerTimer();
  TimerDestroy(gService.keyboardTimer);
  gService.keyboardTimer = nullptr;
  gService.polling = false;
}

BOOLEAN AnyActiveHandler() {
  for (ListEntry *e = ListNext(&gService.handlers); e != &gService.handlers; e = ListNext(e))
    if (LIST_RECORD(e, Handler, link)->active) return true;
  return false;
}

Handler *FindHandler(ORVEL_EVENT_HANDLE handle) {
  for (ListEntry *e = ListNext(&gService.handlers); e != &gService.handlers; e = ListNext(e)) {
    Handler *h = LIST_RECORD(e, Handler, link);
    if (h == handle && h->tag == kHandlerTag) return h;
  }
  return nullptr;
}

VOID EFIAPI PointerArrived(EFI_EVENT, VOID *) {
  if (gService.polling) RefreshDevices();
}

// ---- Protocol ----

EFI_STATUS EFIAPI OwnRegisterHandler(UINT32 kindMask, ORVEL_EVENT_HANDLER handler, ORVEL_EVENT_HANDLE *handle, VOID *context) {
  if (!kindMask || !handler || !handle) return EFI_INVALID_PARAMETER;
  Handler *h = static_cast<Handler *>(AllocateZeroPool(sizeof(Handler)));
  if (!h) return EFI_OUT_OF_RESOURCES;
  h->tag = kHandlerTag;
  h->kindMask = kindMask;
  h->handler = handler;
  h->context = context;
  h->active = true;
  UICountingLockAcquire(&gService.lock);
  ListInsertTail(&gService.handlers, &h->link);
  UICountingLockRelease(&gService.lock);
  if (!gService.polling) StartPolling();
  *handle = h;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OwnUnregisterHandler(ORVEL_EVENT_HANDLE handle) {
  UICountingLockAcquire(&gService.lock);
  EFI_STATUS status = EFI_SUCCESS;
  if (handle == OrvelEventAllHandlers()) {
    for (ListEntry *e = ListNext(&gService.handlers); e != &gService.handlers; e = ListNext(e))
      LIST_RECORD(e, Handler, link)->active = false;
  } else {
    Handler *h = FindHandler(handle);
    if (h) h->active = false;
    else status = EFI_INVALID_PARAMETER;
  }
  BOOLEAN idle = !AnyActiveHandler();
  UICountingLockRelease(&gService.lock);
  if (idle && gService.polling) StopPolling();
  return status;
}

EFI_STATUS EFIAPI OwnSetCursorPosition(const ORVEL_EVENT_POINT *position) {
  if (!position) return EFI_INVALID_PARAMETER;
  if (!gService.polling) ReadScreenSize();
  if (position->X < 0 || position->Y < 0 || position->X >= gService.width || position->Y >= gService.height)
    return EFI_INVALID_PARAMETER;
  gService.x = position->X;
  gService.y = position->Y;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OwnSetEventName(ORVEL_EVENT_HANDLE handle, const CHAR8 *name) {
  Handler *h = FindHandler(handle);
  if (!h || !name) return EFI_INVALID_PARAMETER;
  UINTN i = 0;
  for (; i + 1 < kHandlerNameLength && name[i]; i++) h->name[i] = name[i];
  h->name[i] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OwnIsCapsLockOn(BOOLEAN *state) {
  if (!state) return EFI_INVALID_PARAMETER;
  *state = gService.capsLock;
  return EFI_SUCCESS;
}

}  // namespace

EFI_INPUT_KEY EventTranslateKeyStroke(UINT16 usage, UINT32 modifiers, BOOLEAN capsLock) {
  BOOLEAN shifted = (modifiers & kShiftBits) != 0;
  if (capsLock && KeyUsageIsLetter(usage)) shifted = !shifted;
  return KeyTranslate(usage, shifted);
}

ORVEL_EVENT_PROTOCOL *GetEventService() { return gService.installed ? gService.active : nullptr; }
BOOLEAN EventServiceIsOwn() { return gService.installed && gService.own; }

EFI_STATUS InstallEventService(EFI_HANDLE imageHandle) {
  if (gService.installed) return EFI_SUCCESS;
  if (!BS()) return EFI_NOT_READY;
  VOID *firmware = nullptr;
  EFI_STATUS status = BS()->LocateProtocol(&gOrvelEventProtocolGuid, nullptr, &firmware);
  if (EFI_ERROR(status)) return status;
  if (!firmware) return EFI_NOT_FOUND;
  gService = {};
  ListInit(&gService.handlers);
  ListInit(&gService.queue);
  if (static_cast<ORVEL_EVENT_PROTOCOL *>(firmware)->Revision > 6) {
    gService.active = static_cast<ORVEL_EVENT_PROTOCOL *>(firmware);
    gService.installed = true;
    return EFI_SUCCESS;
  }
  gService.own = true;
  gService.active = &gOwnProtocol;
  gService.image = imageHandle;
  status = CreateTrackedEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DispatchNotify, nullptr, &gService.dispatchEvent);
  if (EFI_ERROR(status)) return status;
  if (!EFI_ERROR(CreateTrackedEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PointerArrived, nullptr, &gService.pointerArrivalEvent)))
    BS()->RegisterProtocolNotify(&EFI_SIMPLE_POINTER_PROTOCOL_GUID, gService.pointerArrivalEvent, &gService.pointerRegistration);
  VOID *loaded = nullptr;
  if (imageHandle && !EFI_ERROR(BS()->HandleProtocol(imageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded)) && loaded) {
    EFI_LOADED_IMAGE_PROTOCOL *image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(loaded);
    gService.previousUnload = image->Unload;
    image->Unload = RemoveEventService;
  }
  gService.installed = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemoveEventService(EFI_HANDLE imageHandle) {
  if (!gService.installed) return EFI_SUCCESS;
  if (gService.own) {
    StopPolling();
    if (gService.pointerArrivalEvent) CloseTrackedEvent(gService.pointerArrivalEvent);
    if (gService.dispatchEvent) CloseTrackedEvent(gService.dispatchEvent);
    while (!ListIsEmpty(&gService.queue)) {
      QueuedEvent *q = LIST_RECORD(ListNext(&gService.queue), QueuedEvent, link);
      ListRemove(&q->link);
      FreePoolIfAny(q->key);
      FreePoolIfAny(q);
    }
    for (ListEntry *e = ListNext(&gService.handlers); e != &gService.handlers; e = ListNext(e))
      LIST_RECORD(e, Handler, link)->active = false;
    PurgeInactiveHandlers();
    FreePoolIfAny(gService.keyBuffer);
    VOID *loaded = nullptr;
    EFI_HANDLE image = imageHandle ? imageHandle : gService.image;
    if (image && !EFI_ERROR(BS()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded)) && loaded) {
      EFI_LOADED_IMAGE_PROTOCOL *li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(loaded);
      if (li->Unload == RemoveEventService) li->Unload = gService.previousUnload;
    }
  }
  gService = {};
  return EFI_SUCCESS;
}
