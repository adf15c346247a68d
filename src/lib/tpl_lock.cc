/*
 * Acquire raises the task priority and keeps the previous level inside the lock, and release hands
 * that level back; a second acquire is refused, not nested.
 */
#include "lib/tpl_lock.h"

#include "boot/boot_globals.h"

void TplLockInit(TplLock *lock, EFI_TPL tpl) {
  if (!lock) return;
  lock->Tpl = tpl;
  lock->OwnerTpl = 0;
  lock->Lock = 0;
}

EFI_STATUS TplLockAcquire(TplLock *lock) {
  if (!lock || !gBoot.BootServices) return EFI_INVALID_PARAMETER;
  if (lock->Lock) return EFI_ACCESS_DENIED;
  lock->OwnerTpl = gBoot.BootServices->RaiseTPL(lock->Tpl);
  lock->Lock = 1;
  return EFI_SUCCESS;
}

void TplLockRelease(TplLock *lock) {
  if (!lock || !lock->Lock || !gBoot.BootServices) return;
  // Cleared while still at the raised level, because RestoreTPL can dispatch waiting notifications
  // that may want this lock.
  lock->Lock = 0;
  gBoot.BootServices->RestoreTPL(lock->OwnerTpl);
}
