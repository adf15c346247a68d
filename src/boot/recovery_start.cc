#include "boot/recovery_start.h"

#include "boot/boot_globals.h"
#include "lib/child_image.h"
#include "unlock/recovery_boot.h"

EFI_STATUS StartRecoverySystem() {
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = FindRecoveryLoader(&image);
  if (EFI_ERROR(status)) return status;
  return StartChildImage(image);
}
