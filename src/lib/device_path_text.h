// The text form of device paths, as log lines print them with %D.
#pragma once

#include "efi/device_path.h"

// A new UTF-16 string (a plain pool block the caller frees with FreePool) naming each node of the path, "/"
// between nodes and "," between instances; the empty string for a null path; null when out of memory.
CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *path);
