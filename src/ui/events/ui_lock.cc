#include "ui/events/ui_lock.h"

#include "boot/boot_globals.h"

void UICountingLockAcquire(UICountingLock *lock) {
  if (!lock || !gBoot.BootServices) return;
  EFI_TPL old = gBoot.BootServices->RaiseTPL(TPL_NOTIFY);
  if (lock->depth++ == 0) lock->saved = old;
}

void UICountingLockRelease(UICountingLock *lock) {
  if (!lock || !lock->depth || !gBoot.BootServices) return;
  if (--lock->depth == 0) gBoot.BootServices->RestoreTPL(lock->saved);
}
