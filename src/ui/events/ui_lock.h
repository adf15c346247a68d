// A counting lock made of a raised task priority level: the first entry raises to TPL_NOTIFY, nested entries
// only count, the last release restores the level saved at the first. Handlers that re-enter a locked list from
// inside a notification take it again without deadlock.
#pragma once

#include "efi/types.h"

struct UICountingLock {
  UINT32 depth;
  EFI_TPL saved;
};

void UICountingLockAcquire(UICountingLock *lock);
void UICountingLockRelease(UICountingLock *lock);
// True when a counting lock taken at the application level is held: the raised level is the loop's own, not a
// notification's.
BOOLEAN UICountingLockHeldByApplication();
