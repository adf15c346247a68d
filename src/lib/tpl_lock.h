// A lock made of a raised task priority level: the only guard shared lists need, since notifications are the
// only thing that can interrupt the boot path.
#pragma once

#include "efi/types.h"

struct TplLock {
  EFI_TPL Tpl;       // level raised to while held
  EFI_TPL OwnerTpl;  // level to go back to
  UINTN Lock;        // 1 while held
};

void TplLockInit(TplLock *lock, EFI_TPL tpl);
// EFI_ACCESS_DENIED when already held; EFI_INVALID_PARAMETER without a lock or boot services.
EFI_STATUS TplLockAcquire(TplLock *lock);
// Restores the level saved by the acquire; nothing happens when the lock is not held.
void TplLockRelease(TplLock *lock);
