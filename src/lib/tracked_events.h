// Tracked events: every event and timer the loader creates is made and closed through here and recorded, so
// that the failure exit can close all of them before it gives back the memory their notifications work on.
// A notification that ran on freed memory during the exit's ten-second stall would be the loader's last act.
#pragma once

#include "efi/types.h"

// Events alive at once; a creation beyond that is refused rather than left unrecorded.
constexpr UINTN kMaxTrackedEvents = 64;

// CreateEvent with the same arguments, and the event recorded. EFI_OUT_OF_RESOURCES with nothing created when
// the record is full; otherwise the firmware's status.
EFI_STATUS CreateTrackedEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context, EFI_EVENT *event);
// CloseEvent, and the record forgotten when that succeeds. Returns the firmware's status.
EFI_STATUS CloseTrackedEvent(EFI_EVENT event);
// Closes every recorded event, statuses ignored, and forgets them all. The failure exit's step
// before FreeAllTracked.
void CloseAllTrackedEvents();
// The events recorded now.
UINTN TrackedEventCount();
