#include "ui/events/ui_lock.h"

#include "boot/boot_globals.h"

namespace {

// Locks whose first entry was made at the application level, held now.
constinit UINT32 gApplicationHolds = 0;

}  // namespace

void UICountingLockAcquire(UICountingLock *lock) {
  if (!lock || !gBoot.BootServices) return;
  EFI_TPL old = gBoot.BootServices->RaiseTPL(TPL_NOTIFY);
  if (lock->depth++ == 0) {
    lock->saved = old;
    if (old == TPL_APPLICATION) gApplicationHolds++;
  }
}

void UICountingLockRelease(UICountingLock *lock) {
  if (!lock || !lock->depth || !gBoot.BootServices) return;
  if (--lock->depth == 0) {
    if (lock->saved == TPL_APPLICATION && gApplicationHolds) gApplicationHolds--;
    gBoot.BootServices->RestoreTPL(lock->saved);
  }
}

BOOLEAN UICountingLockHeldByApplication() { return gApplicationHolds != 0; }
