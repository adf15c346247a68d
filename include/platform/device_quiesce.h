// Device-quiesce marker: a handle carrying this GUID, with no interface, marks a controller whose PCI
// devices must be stopped and lose bus mastering before the kernel starts. The marked PCI device has the
// marker handle as the controller handle of one of its PCI I/O open entries.
#pragma once

#include "platform/settings.h"

inline constexpr EFI_GUID gOrvelDeviceQuiesceProtocolGuid = kOrvelDeviceQuiesceProtocolGuid;
