#include "ui/events/timers.h"

#include "lib/firmware_services.h"
#include "lib/tracked_events.h"

EFI_EVENT TimerCreateAtLevel(EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context, UINT64 period, BOOLEAN periodic) {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (!bs || tpl < TPL_CALLBACK) return nullptr;
  EFI_EVENT event = nullptr;
  UINT32 type = notify ? (EVT_TIMER | EVT_NOTIFY_SIGNAL) : EVT_TIMER;
  if (EFI_ERROR(CreateTrackedEvent(type, tpl, notify, context, &event))) return nullptr;
  if (EFI_ERROR(bs->SetTimer(event, periodic ? TimerPeriodic : TimerRelative, period))) {
    CloseTrackedEvent(event);
    return nullptr;
  }
  return event;
}

EFI_EVENT TimerCreate(EFI_EVENT_NOTIFY notify, VOID *context, UINT64 period, BOOLEAN periodic) {
  return TimerCreateAtLevel(TPL_NOTIFY, notify, context, period, periodic);
}

EFI_EVENT TimerCreateAtCallbackLevel(EFI_EVENT_NOTIFY notify, VOID *context, UINT64 period, BOOLEAN periodic) {
  return TimerCreateAtLevel(TPL_CALLBACK, notify, context, period, periodic);
}

void TimerDestroy(EFI_EVENT timer) {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (!timer || !bs) return;
  // A timer that cannot be cancelled may still fire; closing it under a pending notification is worse.
  if (EFI_ERROR(bs->SetTimer(timer, TimerCancel, 0))) return;
  CloseTrackedEvent(timer);
}
