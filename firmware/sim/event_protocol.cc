#include "sim/event_protocol.h"

#include <deque>
#include <list>

#include "sim/firmware_state.h"
#include "sim/simfw.h"

namespace simfw {
namespace {

struct FirmwareHandler {
  UINT32 mask;
  ORVEL_EVENT_HANDLER handler;
  VOID *context;
  bool active = true;
};

// An input event waiting for its notification, with its own copy of a key record.
struct PendingEvent {
  InputEvent event;
  InputEventKey key;
};

struct FirmwareEvents {
  ORVEL_EVENT_PROTOCOL protocol{};
  std::list<FirmwareHandler> handlers;
  ORVEL_EVENT_POINT cursor{0, 0};
  std::deque<PendingEvent> pending;
  EFI_EVENT delivery = nullptr;
};

FirmwareEvents &State() {
  static FirmwareEvents state;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    OnReset([] {
      State().handlers.clear();
      State().cursor = {0, 0};
      State().pending.clear();
      State().delivery = nullptr;
    });
  }
  return state;
}

EFI_STATUS EFIAPI Register(UINT32 mask, ORVEL_EVENT_HANDLER handler, ORVEL_EVENT_HANDLE *handle, VOID *context) {
  if (!mask || !handler || !handle) return EFI_INVALID_PARAMETER;
  State().handlers.push_back({mask, handler, context});
  *handle = &State().handlers.back();
  LogCall("EventProtocol.RegisterHandler", {mask}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Marks handlers inactive and leaves them in the list, so a handler can unregister itself while
// SendFirmwareEvent is still walking it. An unknown handle changes nothing and still succeeds.
EFI_STATUS EFIAPI Unregister(ORVEL_EVENT_HANDLE handle) {
  for (FirmwareHandler &h : State().handlers)
    if (&h == handle || handle == OrvelEventAllHandlers()) h.active = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursor(const ORVEL_EVENT_POINT *point) {
  if (!point) return EFI_INVALID_PARAMETER;
  State().cursor = *point;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetName(ORVEL_EVENT_HANDLE, const CHAR8 *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI CapsLock(BOOLEAN *state) {
  if (!state) return EFI_INVALID_PARAMETER;
  *state = false;
  return EFI_SUCCESS;
}

// An older firmware copy: present, but nothing the login window needs works.
EFI_STATUS EFIAPI OldRegister(UINT32, ORVEL_EVENT_HANDLER, ORVEL_EVENT_HANDLE *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OldUnregister(ORVEL_EVENT_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OldSetCursor(const ORVEL_EVENT_POINT *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OldSetName(ORVEL_EVENT_HANDLE, const CHAR8 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OldCapsLock(BOOLEAN *) { return EFI_UNSUPPORTED; }

}  // namespace

EFI_STATUS InstallFirmwareEventProtocol(uint64_t revision) {
  FirmwareEvents &s = State();
  // The table is filled before it is published below. It sits in static state because clients keep
  // using it through the installed pointer.
  if (revision >= kOrvelEventProtocolRevision) s.protocol = {revision, Register, Unregister, SetCursor, SetName, CapsLock};
  else s.protocol = {revision, OldRegister, OldUnregister, OldSetCursor, OldSetName, OldCapsLock};
  EFI_HANDLE handle = nullptr;
  return BootServices()->InstallProtocolInterface(&handle, &gOrvelEventProtocolGuid, EFI_NATIVE_INTERFACE, &s.protocol);
}

namespace {

// The handlers run from the firmware's input notification at TPL_NOTIFY, as on real firmware: an event sent
// while the level is at TPL_NOTIFY or above waits until it drops.
VOID EFIAPI Deliver(EFI_EVENT, VOID *) {
  FirmwareEvents &s = State();
  while (!s.pending.empty()) {
    PendingEvent p = s.pending.front();
    s.pending.pop_front();
    if (p.event.Kind == kInputEventKeyStroke || p.event.Kind == kInputEventKeyPressed)
      p.event.Data = reinterpret_cast<UINT64>(&p.key);
    for (FirmwareHandler &h : s.handlers)
      if (h.active && (h.mask & p.event.Kind)) h.handler(&p.event, h.context);
  }
}

}  // namespace

void SendFirmwareEvent(InputEvent event) {
  FirmwareEvents &s = State();
  PendingEvent p{event, {}};
  if ((event.Kind == kInputEventKeyStroke || event.Kind == kInputEventKeyPressed) && event.Data)
    p.key = *reinterpret_cast<const InputEventKey *>(event.Data);
  s.pending.push_back(p);
  if (!s.delivery || !internal::ValidEvent(s.delivery))
    if (internal::CreateEventInternal(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Deliver, nullptr, nullptr, &s.delivery) != EFI_SUCCESS)
      return;
  internal::SignalEventInternal(s.delivery);
}

size_t FirmwareEventHandlers() {
  size_t n = 0;
  // Adds 1 for an active handler and 0 for an unregistered one that is still in the list.
  for (const FirmwareHandler &h : State().handlers) n += h.active;
  return n;
}

ORVEL_EVENT_POINT FirmwareCursorPosition() { return State().cursor; }

}  // namespace simfw
