#include "companion/event_protocol_service.h"

#include "common/live_key_state.h"
#include "efi/absolute_pointer.h"
#include "efi/graphics_output.h"
#include "ui/events/key_translation.h"
#include "lib/console.h"
#include "lib/secure_zero.h"

namespace {

constexpr UINT64 kPollInterval = 100000;  // 10 ms in 100-nanosecond units
constexpr UINTN kMaxPointers = 4;
constexpr INT32 kClickSlop = 5;  // pixels a press may wander and still be a click

struct Handler {
  UINT32 mask;
  ORVEL_EVENT_HANDLER handler;
  VOID *context;
  bool active;
};

struct Button {
  UINT32 bit;  // of ActiveButtons
  UINT64 identifier;
  bool down;
  INT32 pressX, pressY;
};

struct Service {
  ORVEL_EVENT_PROTOCOL protocol;
  EFI_BOOT_SERVICES *bs;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *input;
  EFI_ABSOLUTE_POINTER_PROTOCOL *pointers[kMaxPointers];
  UINTN pointerCount;
  Handler handlers[kEventServiceHandlers];
  INT32 width, height, x, y;
  Button buttons[2];
  UINT32 modifiers;
  bool capsLock;
  EFI_EVENT timer;
  bool announced;
};

Service gEvents;

// Each active handler that asks for the kind gets its own copy of the event (a handler may change it), and of
// the key record a key event points at, wiped after the call: a password's keys pass through here.
void Emit(UINT32 kind, UINT64 data, UINT32 modifiers, const InputEventKey *key = nullptr) {
  InputEvent event = {};
  event.Kind = kind;
  event.Data = data;
  event.Modifiers = modifiers;
  event.X = gEvents.x;
  event.Y = gEvents.y;
  for (Handler &h : gEvents.handlers)
    if (h.active && (h.mask & kind)) {
      InputEventKey key_copy = {};
      InputEvent copy = event;
      if (key) {
        key_copy = *key;
        copy.Data = reinterpret_cast<UINT64>(&key_copy);
      }
      h.handler(&copy, h.context);
      SecureZeroMemory(&key_copy, sizeof key_copy);
    }
}

void EmitKey(UINT32 kind, const EFI_INPUT_KEY &key, UINT16 usage, UINT32 modifiers) {
  InputEventKey record = {1, key, usage, 0};
  Emit(kind, 0, modifiers, &record);
  SecureZeroMemory(&record, sizeof record);
}

INT32 Scale(UINT64 value, UINT64 low, UINT64 high, INT32 pixels) {
  if (high <= low || pixels <= 0) return 0;
  if (value < low) value = low;
  if (value > high) value = high;
  return static_cast<INT32>((value - low) * static_cast<UINT64>(pixels - 1) / (high - low));
}

void PollPointers() {
  for (UINTN i = 0; i < gEvents.pointerCount; i++) {
    EFI_ABSOLUTE_POINTER_PROTOCOL *p = gEvents.pointers[i];
    EFI_ABSOLUTE_POINTER_STATE state = {};
    if (EFI_ERROR(p->GetState(p, &state))) continue;
    const EFI_ABSOLUTE_POINTER_MODE *mode = p->Mode;
    INT32 x = Scale(state.CurrentX, mode->AbsoluteMinX, mode->AbsoluteMaxX, gEvents.width);
    INT32 y = Scale(state.CurrentY, mode->AbsoluteMinY, mode->AbsoluteMaxY, gEvents.height);
    if (x != gEvents.x || y != gEvents.y) {
      gEvents.x = x;
      gEvents.y = y;
      Emit(kInputEventPointerMoved, kInputPointerMove, gEvents.modifiers);
    }
    for (Button &b : gEvents.buttons) {
      bool down = (state.ActiveButtons & b.bit) != 0;
      if (down == b.down) continue;
      b.down = down;
      if (down) {
        b.pressX = x;
        b.pressY = y;
        Emit(kInputEventPointerButton, b.identifier | kInputActionDown, gEvents.modifiers);
        continue;
      }
      Emit(kInputEventPointerButton, b.identifier | kInputActionUp, gEvents.modifiers);
      INT32 dx = x - b.pressX, dy = y - b.pressY;
      if (dx >= -kClickSlop && dx <= kClickSlop && dy >= -kClickSlop && dy <= kClickSlop)
        Emit(kInputEventPointerButton, b.identifier | kInputActionClick, gEvents.modifiers);
    }
  }
}

void PollKeys() {
  if (!gEvents.input) return;
  EFI_KEY_DATA data;
  while (!EFI_ERROR(gEvents.input->ReadKeyStrokeEx(gEvents.input, &data))) {
    UINT16 usage = 0, modifiers = 0;
    if (!KeyDataToUsage(&data, &usage, &modifiers)) continue;
    UINT32 set = modifiers & ~gEvents.modifiers, cleared = gEvents.modifiers & ~modifiers;
    gEvents.modifiers = modifiers;
    if (set) Emit(kInputEventModifiersPressed, 0, set);
    if (cleared) Emit(kInputEventModifiersReleased, 0, cleared);
    if (!usage) continue;  // modifiers alone
    if (usage == kUsageCapsLock) gEvents.capsLock = !gEvents.capsLock;
    // The keyboard driver repeats a held key itself, so every stroke is a press and a stroke.
    EmitKey(kInputEventKeyPressed, data.Key, usage, modifiers);
    EmitKey(kInputEventKeyStroke, data.Key, usage, modifiers);
  }
  SecureZeroMemory(&data, sizeof data);
}

VOID EFIAPI Poll(EFI_EVENT, VOID *) {
  PollPointers();
  PollKeys();
}

EFI_STATUS EFIAPI RegisterHandler(UINT32 mask, ORVEL_EVENT_HANDLER handler, ORVEL_EVENT_HANDLE *handle, VOID *context) {
  if (!mask || !handler || !handle) return EFI_INVALID_PARAMETER;
  for (Handler &h : gEvents.handlers) {
    if (h.active) continue;
    h = {mask, handler, context, true};
    *handle = &h;
    if (!gEvents.announced) {
      gEvents.announced = true;
      ConsolePrint("companion: the loader registered its first event handler\n");
    }
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI UnregisterHandler(ORVEL_EVENT_HANDLE handle) {
  if (handle == OrvelEventAllHandlers()) {
    for (Handler &h : gEvents.handlers) h.active = false;
    return EFI_SUCCESS;
  }
  for (Handler &h : gEvents.handlers)
    if (&h == handle && h.active) {
      h.active = false;
      return EFI_SUCCESS;
    }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI SetCursorPosition(const ORVEL_EVENT_POINT *point) {
  if (!point) return EFI_INVALID_PARAMETER;
  gEvents.x = point->X;
  gEvents.y = point->Y;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetEventName(ORVEL_EVENT_HANDLE handle, const CHAR8 *) {
  return handle ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI IsCapsLockOn(BOOLEAN *state) {
  if (!state) return EFI_INVALID_PARAMETER;
  *state = gEvents.capsLock;
  return EFI_SUCCESS;
}

void FindPointers(EFI_BOOT_SERVICES *bs) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_ABSOLUTE_POINTER_PROTOCOL_GUID, nullptr, &count, &handles)))
    return;
  for (UINTN i = 0; i < count && gEvents.pointerCount < kMaxPointers; i++) {
    void *p = nullptr;
    if (!EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_ABSOLUTE_POINTER_PROTOCOL_GUID, &p)) && p)
      gEvents.pointers[gEvents.pointerCount++] = static_cast<EFI_ABSOLUTE_POINTER_PROTOCOL *>(p);
  }
  bs->FreePool(handles);
}

}  // namespace

EFI_STATUS InstallEventProtocolService(EFI_BOOT_SERVICES *bs, UINT64 revision, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *input) {
  if (!bs || revision < kOrvelEventProtocolRevision) return EFI_INVALID_PARAMETER;
  gEvents = {};
  gEvents.protocol = {revision, RegisterHandler, UnregisterHandler, SetCursorPosition, SetEventName, IsCapsLockOn};
  gEvents.bs = bs;
  gEvents.input = input;
  gEvents.buttons[0] = {1, kInputButtonLeft, false, 0, 0};
  gEvents.buttons[1] = {2, kInputButtonRight, false, 0, 0};
  void *gop = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &gop)) && gop) {
    const auto *info = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(gop)->Mode->Info;
    gEvents.width = static_cast<INT32>(info->HorizontalResolution);
    gEvents.height = static_cast<INT32>(info->VerticalResolution);
  }
  FindPointers(bs);
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Poll, nullptr, &gEvents.timer);
  if (!EFI_ERROR(status)) status = bs->SetTimer(gEvents.timer, TimerPeriodic, kPollInterval);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  status = bs->InstallProtocolInterface(&handle, &gOrvelEventProtocolGuid, EFI_NATIVE_INTERFACE, &gEvents.protocol);
  if (!EFI_ERROR(status))
    ConsolePrint("companion: event protocol at revision %ld over %ld absolute pointer(s) and the console keyboard\n",
                 revision, gEvents.pointerCount);
  return status;
}
