// The firmware's own recovery application, started from the firmware volume that holds it when the firmware
// asks to handle Command-R itself.
#pragma once

#include "efi/types.h"

// Connects all drivers, finds the first dispatched firmware volume holding the application, loads it from
// there (parent: the loader) and starts it.
//   EFI_SUCCESS    it was loaded and started, and has returned
//   EFI_NOT_FOUND  no firmware volume holds it
//   other          the status of the failed LocateHandleBuffer, LoadImage or StartImage, or
//                  EFI_OUT_OF_RESOURCES for its device path
EFI_STATUS StartFirmwareRecoveryApplication();
