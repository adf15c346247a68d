// The maker's device-quiesce marker on standard firmware: every NVMe controller is connected and marked, so that on a board of
// the loader's quiesce list its drivers are stopped and its bus mastering is off before the kernel starts. At
// ExitBootServices the companion says on the serial port how each marked controller was left.
#pragma once

#include "efi/system_table.h"

// `count` is how many controllers were marked; EFI_NOT_FOUND when there is none.
EFI_STATUS InstallDeviceQuiesceMarkers(EFI_BOOT_SERVICES *bs, UINTN *count);
