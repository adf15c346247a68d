// Signalling everyone who waits for a protocol GUID, without publishing an interface.
#pragma once

#include "efi/types.h"

// Installs the GUID with no interface on a new handle and uninstalls it at once; every notification
// registered for the GUID fires. Returns the install status, or the uninstall status when that fails.
EFI_STATUS EfiLibNamedEventSignal(const EFI_GUID *guid);
