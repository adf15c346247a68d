// Stopping the PCI devices that firmware marked for quiescing, on the boards that need it, so that none of
// them is still mastering the bus when the kernel (or a resumed system) takes the memory over.
#pragma once

#include "efi/types.h"

// On a board of the quiesce list ("VMM" under a hypervisor, else the board identifier): for each handle with
// the device-quiesce marker, the first PCI I/O handle opened with the marker as its controller is disconnected
// and loses bus mastering, unless it lies on the boot device's path and include_boot_device is false. Boards
// outside the list, and a firmware without markers or PCI handles, are left alone.
void QuiesceDevices(bool include_boot_device);
