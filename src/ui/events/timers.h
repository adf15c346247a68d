// Firmware timer events for the user interface: every animation, blink and poll of the login window is one.
#pragma once

#include "efi/types.h"

// A timer event at TPL_NOTIFY, armed with the period in 100-nanosecond units, periodic or one-shot. Without a
// notify function the event is a plain timer. Null when the event cannot be created or armed.
EFI_EVENT TimerCreate(EFI_EVENT_NOTIFY notify, VOID *context, UINT64 period, BOOLEAN periodic);
// The same at TPL_CALLBACK.
EFI_EVENT TimerCreateAtCallbackLevel(EFI_EVENT_NOTIFY notify, VOID *context, UINT64 period, BOOLEAN periodic);
// Any level from TPL_CALLBACK up; lower levels are refused (null).
EFI_EVENT TimerCreateAtLevel(EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context, UINT64 period, BOOLEAN periodic);
// Cancels the timer and, once it is cancelled, closes it. Null is ignored.
void TimerDestroy(EFI_EVENT timer);
