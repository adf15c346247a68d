#include "ui/events/ui_lock.h"

#include "lib/firmware_services.h"

namespace {

// Locks whose first entry was made at the application level, held now.
constinit UINT32 gApplicationHolds = 0;

}  // namespace

void UICountingLockAcquire(UICountingLock *lock) {
  if (!lock || !gFirmware.BootServices) return;
  EFI_TPL old = gFirmware.BootServices->RaiseTPL(TPL_NOTIFY);
  if (lock->depth++ == 0) {
    lock->saved = old;
    if (old == TPL_APPLICATION) gApplicationHolds++;
  }
}

void UICountingLockRelease(UICountingLock *lock) {
  if (!lock || !lock->depth || !gFirmware.BootServices) return;
  if (--lock->depth == 0) {
    if (lock->saved == TPL_APPLICATION && gApplicationHolds) gApplicationHolds--;
    gFirmware.BootServices->RestoreTPL(lock->saved);
  }
}

BOOLEAN UICountingLockHeldByApplication() { return gApplicationHolds != 0; }
