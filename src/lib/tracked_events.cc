#include "lib/tracked_events.h"

#include "lib/firmware_services.h"

namespace {

// A fixed table: recording may not allocate, since the failure exit must find it whole whatever ran out.
EFI_EVENT gEvents[kMaxTrackedEvents];
UINTN gCount;

}  // namespace

EFI_STATUS CreateTrackedEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context, EFI_EVENT *event) {
  if (!event || !gFirmware.BootServices) return EFI_INVALID_PARAMETER;
  if (gCount == kMaxTrackedEvents) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = gFirmware.BootServices->CreateEvent(type, tpl, notify, context, event);
  if (EFI_ERROR(status)) return status;
  gEvents[gCount++] = *event;
  return status;
}

EFI_STATUS CloseTrackedEvent(EFI_EVENT event) {
  if (!gFirmware.BootServices) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = gFirmware.BootServices->CloseEvent(event);
  if (EFI_ERROR(status)) return status;
  for (UINTN i = 0; i < gCount; i++) {
    if (gEvents[i] != event) continue;
    gEvents[i] = gEvents[--gCount];
    gEvents[gCount] = nullptr;
    break;
  }
  return status;
}

void CloseAllTrackedEvents() {
  // Forgotten before each close: a notification that runs meanwhile and closes its own event finds it gone.
  while (gCount) {
    EFI_EVENT event = gEvents[--gCount];
    gEvents[gCount] = nullptr;
    if (gFirmware.BootServices) gFirmware.BootServices->CloseEvent(event);
  }
}

UINTN TrackedEventCount() { return gCount; }
