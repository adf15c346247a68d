// Child images the loader starts (the recovery system's loader, the firmware's recovery application): an image
// the firmware loaded but would not start is unloaded again, so that it does not stay behind taking memory.
#pragma once

#include "efi/device_path.h"
#include "efi/types.h"

// LoadImage from the path with the loader as parent. A refusal that still hands out an image
// (EFI_SECURITY_VIOLATION: loaded, its start refused by the platform's policy) unloads it again; *image is
// set only on success. Returns the LoadImage status.
EFI_STATUS LoadChildImage(EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *image);
// StartImage; an image that the firmware still holds after a failed start (one that was never started) is
// unloaded. Returns the StartImage status.
EFI_STATUS StartChildImage(EFI_HANDLE image);
