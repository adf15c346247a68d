#include "lib/tpl_lock.h"

#include "lib/firmware_services.h"

void TplLockInit(TplLock *lock, EFI_TPL tpl) {
  if (!lock) return;
  lock->Tpl = tpl;
  lock->OwnerTpl = 0;
  lock->Lock = 0;
}

EFI_STATUS TplLockAcquire(TplLock *lock) {
  if (!lock || !gFirmware.BootServices) return EFI_INVALID_PARAMETER;
  if (lock->Lock) return EFI_ACCESS_DENIED;
  lock->OwnerTpl = gFirmware.BootServices->RaiseTPL(lock->Tpl);
  lock->Lock = 1;
  return EFI_SUCCESS;
}

void TplLockRelease(TplLock *lock) {
  if (!lock || !lock->Lock || !gFirmware.BootServices) return;
  lock->Lock = 0;
  gFirmware.BootServices->RestoreTPL(lock->OwnerTpl);
}
