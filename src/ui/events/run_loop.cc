#include "ui/events/run_loop.h"

#include "arch/arch.h"
#include "boot/boot_globals.h"
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "ui/drawing/screen.h"
#include "ui/events/timers.h"

namespace {

constinit RunLoop *gCurrentRunLoop = nullptr;
constinit UINT32 gRefusedPosts = 0;
constinit volatile UINT32 gSleepFlag = 0;

// Posts come from notifications as well as from the loop's own calls: a raised level keeps the head and count
// of the ring consistent for every writer.
EFI_TPL QueueLock() { return gBoot.BootServices->RaiseTPL(TPL_NOTIFY); }
void QueueUnlock(EFI_TPL old) { gBoot.BootServices->RestoreTPL(old); }

RunLoop *EnsureRunLoop() {
  if (gCurrentRunLoop || !gBoot.BootServices) return gCurrentRunLoop;
  EFI_TPL old = QueueLock();
  // A notification may have made one while the level was still low.
  if (!gCurrentRunLoop) gCurrentRunLoop = static_cast<RunLoop *>(AllocateZeroPool(sizeof(RunLoop)));
  RunLoop *loop = gCurrentRunLoop;
  QueueUnlock(old);
  return loop;
}

VOID EFIAPI SleepNotify(EFI_EVENT, VOID *) { gSleepFlag = 1; }

UINT64 DrawScreenDeferred(RunLoop *, UINT64 screen, UINT64) {
  return DUScreenDraw(reinterpret_cast<DUScreen *>(screen));
}

}  // namespace

RunLoop *RunLoopCurrent() { return gCurrentRunLoop; }
UINT32 RunLoopRefusedPosts() { return gRefusedPosts; }
VOID RunLoopDiscard() { gCurrentRunLoop = nullptr; }

UINTN RunLoopRun() {
  RunLoop *loop = EnsureRunLoop();
  if (!loop) return UI_ERROR_LOG("runLoop is NULL");
  loop->running = 1;
  for (;;) {
    if (loop->numberOfFunctions > 0) {
      // The slot stays counted while its call runs, so a post never lands on it.
      INT32 slot = loop->head;
      DeferredFunction function = loop->functions[slot];
      if (function && function(loop, loop->firstArguments[slot], loop->secondArguments[slot]) != 0)
        UI_ERROR_LOG("Deferred function failed in runloop");
      EFI_TPL old = QueueLock();
      loop->functions[slot] = nullptr;
      loop->names[slot] = nullptr;
      loop->head = (slot + 1) % kRunLoopSlots;
      loop->numberOfFunctions = loop->numberOfFunctions - 1;
      QueueUnlock(old);
      continue;
    }
    if (loop->exiting) {
      gBoot.BootServices->FreePool(loop);
      return 0;
    }
    // Nothing to do: let time pass so that timers and input can post.
    CpuIdle();
  }
}

INTN RunLoopExecuteDeferredFunc(DeferredFunction function, UINT64 first, UINT64 second, const CHAR8 *name) {
  RunLoop *loop = EnsureRunLoop();
  if (!loop) return static_cast<INTN>(UI_ERROR_LOG("runLoop is NULL"));
  EFI_TPL old = QueueLock();
  if (loop->numberOfFunctions >= kRunLoopSlots) {
    UINT32 refused = gRefusedPosts++;
    INT32 count = loop->numberOfFunctions;
    QueueUnlock(old);
    UI_ERROR_LOG("Cannot defer function (%s), function queue is full (count:%d)", name ? name : "", refused);
    UI_ERROR_LOG("runLoop->numberOfFunctions: %d", count);
    return -1;
  }
  INT32 slot = (loop->head + loop->numberOfFunctions) % kRunLoopSlots;
  loop->functions[slot] = function;
  loop->firstArguments[slot] = first;
  loop->secondArguments[slot] = second;
  loop->names[slot] = name;
  loop->numberOfFunctions = loop->numberOfFunctions + 1;
  QueueUnlock(old);
  return 0;
}

UINTN RunLoopExit() {
  RunLoop *loop = EnsureRunLoop();
  if (!loop) return UI_ERROR_LOG("runLoop is NULL");
  EFI_TPL old = QueueLock();
  loop->exiting = 1;
  if (gCurrentRunLoop == loop) gCurrentRunLoop = nullptr;
  // A loop that nobody drains and that holds nothing would be lost once forgotten.
  bool orphan = !loop->running && loop->numberOfFunctions == 0;
  QueueUnlock(old);
  if (orphan) gBoot.BootServices->FreePool(loop);
  return 0;
}

UINTN SleepFunnel(DUScreen *screen, UINT32 milliseconds) {
  gSleepFlag = 0;
  // Armed before drawing, so that a frame lasts the longer of drawing and period, not their sum.
  EFI_EVENT timer = TimerCreate(SleepNotify, nullptr, static_cast<UINT64>(milliseconds) * 10000, false);
  if (!timer) return UI_ERROR_LOG("sleep timer create failed");
  if (screen) DUScreenDraw(screen);
  while (!gSleepFlag) CpuIdle();
  TimerDestroy(timer);
  return 0;
}

UINTN RunLoopSleep(UINT32 milliseconds) { return SleepFunnel(nullptr, milliseconds); }

UINTN RunLoopDrawAndSleep(DUScreen *screen, UINT32 milliseconds) { return SleepFunnel(screen, milliseconds); }

UINTN _deferDrawScreen(DUScreen *screen) {
  RunLoopExecuteDeferredFunc(DrawScreenDeferred, reinterpret_cast<UINT64>(screen), 0, "_deferDrawScreen");
  return 0;
}
