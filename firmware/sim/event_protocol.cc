/*
 * Simulates a firmware input-event protocol: clients register handlers with an event mask, and
 * SendFirmwareEvent calls those that match. Handlers and the cursor position live in one shared
 * state object that State() creates on first use and that a reset empties. The revision given at
 * install decides whether clients get working functions or ones that answer EFI_UNSUPPORTED.
 */
#include "sim/event_protocol.h"

#include <list>

#include "sim/simfw.h"

namespace simfw {
namespace {

struct FirmwareHandler {
  UINT32 mask;
  ORVEL_EVENT_HANDLER handler;
  VOID *context;
  bool active = true;
};

// A list, because the address of an element serves as the client's handle and must not move when
// more handlers are added.
struct FirmwareEvents {
  ORVEL_EVENT_PROTOCOL protocol{};
  std::list<FirmwareHandler> handlers;
  ORVEL_EVENT_POINT cursor{0, 0};
};

FirmwareEvents &State() {
  static FirmwareEvents state;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    // The lambda runs at reset time and reaches the state through State() again, by which time
    // hooked is set and nothing is registered twice.
    OnReset([] {
      State().handlers.clear();
      State().cursor = {0, 0};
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

// The handlers get a pointer to this one copy of the event, so a change made by one is seen by
// those after it. A handler runs if its mask shares a bit with the kind: mask 3 matches kind 2,
// mask 1 does not.
void SendFirmwareEvent(InputEvent event) {
  for (FirmwareHandler &h : State().handlers)
    if (h.active && (h.mask & event.Kind)) h.handler(&event, h.context);
}

size_t FirmwareEventHandlers() {
  size_t n = 0;
  // Adds 1 for an active handler and 0 for an unregistered one that is still in the list.
  for (const FirmwareHandler &h : State().handlers) n += h.active;
  return n;
}

ORVEL_EVENT_POINT FirmwareCursorPosition() { return State().cursor; }

}  // namespace simfw
