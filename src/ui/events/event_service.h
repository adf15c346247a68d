// The event service: pointer and keyboard input as event records for registered handlers. The firmware's own
// service is used from revision 7; for older copies the loader installs its own, which polls the simple-pointer
// devices and the key-state protocol on timers.
#pragma once

#include "efi/types.h"
#include "platform/event_protocol.h"

// Pointer ticks every 2 ms, keyboard ticks every 10 ms (100-nanosecond units).
constexpr UINT64 kEventPointerPeriod = 20000;
constexpr UINT64 kEventKeyboardPeriod = 100000;

// Locates the firmware's event protocol: absent, its status; revision 7 or above, it is used; else the loader's
// own service is made (its unload hook is set on the loaded image).
EFI_STATUS InstallEventService(EFI_HANDLE imageHandle);
// The service in use, or null before InstallEventService succeeded.
ORVEL_EVENT_PROTOCOL *GetEventService();
// Stops polling, closes the service's events and frees its records; the image's unload service.
EFI_STATUS EFIAPI RemoveEventService(EFI_HANDLE imageHandle);
// True when the loader's own service is in use.
BOOLEAN EventServiceIsOwn();

// The key of a key stroke: shifted under a shift bit, inverted for letters while caps lock is on.
EFI_INPUT_KEY EventTranslateKeyStroke(UINT16 usage, UINT32 modifiers, BOOLEAN capsLock);
