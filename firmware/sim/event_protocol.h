// simfw's copy of the maker's event protocol: a working service from revision 7 (events come from the test),
// a stub whose services refuse below it, or none at all.
#pragma once

#include <cstdint>

#include "platform/event_protocol.h"

namespace simfw {

EFI_STATUS InstallFirmwareEventProtocol(uint64_t revision);
// Hands the event to every registered handler whose mask shares a bit with its kind (revision 7 and above).
void SendFirmwareEvent(InputEvent event);
size_t FirmwareEventHandlers();
// The last position given to SetCursorPosition.
ORVEL_EVENT_POINT FirmwareCursorPosition();

}  // namespace simfw
