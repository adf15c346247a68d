#include "ui/events/run_loop.h"

#include "arch/arch.h"
#include "lib/firmware_services.h"
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "ui/drawing/screen.h"
#include "ui/events/handles.h"
#include "ui/events/input_posts.h"
#include "ui/events/timers.h"

namespace {

constinit RunLoop *gCurrentRunLoop = nullptr;
constinit UINT32 gRefusedPosts = 0;
constinit volatile UINT32 gSleepFlag = 0;

// Posts come from notifications as well as from the loop's own calls: a raised level keeps the head and count
// of the ring consistent for every writer.
EFI_TPL QueueLock() { return gFirmware.BootServices->RaiseTPL(TPL_NOTIFY); }
void QueueUnlock(EFI_TPL old) { gFirmware.BootServices->RestoreTPL(old); }

RunLoop *EnsureRunLoop() {
  if (gCurrentRunLoop || !gFirmware.BootServices) return gCurrentRunLoop;
  EFI_TPL old = QueueLock();
  // A notification may have made one while the level was still low.
  if (!gCurrentRunLoop) gCurrentRunLoop = static_cast<RunLoop *>(AllocateZeroPool(sizeof(RunLoop)));
  RunLoop *loop = gCurrentRunLoop;
  QueueUnlock(old);
  return loop;
}

VOID EFIAPI SleepNotify(EFI_EVENT, VOID *) { gSleepFlag = 1; }

UINT64 DrawScreenDeferred(RunLoop *, UINT64 handle, UINT64) {
  DUScreen *screen = static_cast<DUScreen *>(UIHandleResolve(handle));
  return screen ? DUScreenDraw(screen) : 0;
}

// Whether the same call waits in the ring, not yet started. Under the queue lock.
bool Waiting(const RunLoop *loop, DeferredFunction function, UINT64 first) {
  for (INT32 n = loop->inCall ? 1 : 0; n < loop->numberOfFunctions; n++) {
    INT32 slot = (loop->head + n) % kRunLoopSlots;
    if (loop->functions[slot] == function && loop->firstArguments[slot] == first) return true;
  }
  return false;
}

}  // namespace

RunLoop *RunLoopCurrent() { return gCurrentRunLoop; }
UINT32 RunLoopRefusedPosts() { return gRefusedPosts; }
VOID RunLoopDiscard() {
  gCurrentRunLoop = nullptr;
  UIDropInputEvents();
}

namespace {

// Runs the call at head. The slot stays counted while its call runs, so a post never lands on it.
VOID RunHead(RunLoop *loop) {
  INT32 slot = loop->head;
  DeferredFunction function = loop->functions[slot];
  loop->inCall = 1;
  if (function && function(loop, loop->firstArguments[slot], loop->secondArguments[slot]) != 0)
    UIErrorLog("RunLoopRun", __LINE__, "Deferred function failed in runloop");
  EFI_TPL old = QueueLock();
  loop->inCall = 0;
  loop->functions[slot] = nullptr;
  loop->names[slot] = nullptr;
  loop->head = (slot + 1) % kRunLoopSlots;
  loop->numberOfFunctions = loop->numberOfFunctions - 1;
  QueueUnlock(old);
}

}  // namespace

UINTN RunLoopRunPosted() {
  RunLoop *loop = gCurrentRunLoop;
  UINTN ran = 0;
  for (; loop && loop->numberOfFunctions > 0; ran++) RunHead(loop);
  return ran;
}

UINTN RunLoopRun() {
  RunLoop *loop = EnsureRunLoop();
  if (!loop) return UI_ERROR_LOG("runLoop is NULL");
  loop->running = 1;
  for (;;) {
    if (loop->numberOfFunctions > 0) {
      RunHead(loop);
      continue;
    }
    if (loop->exiting) {
      gFirmware.BootServices->FreePool(loop);
      return 0;
    }
    // Nothing to do: let time pass so that timers and input can post.
    CpuIdle();
  }
}

namespace {

// The failures are logged under the public name, as callers and their logs know it.
constexpr const CHAR8 *kPostName = "RunLoopExecuteDeferredFunc";

INTN Post(DeferredFunction function, UINT64 first, UINT64 second, const CHAR8 *name, bool once) {
  RunLoop *loop = EnsureRunLoop();
  if (!loop) return static_cast<INTN>(UIErrorLog(kPostName, __LINE__, "runLoop is NULL"));
  EFI_TPL old = QueueLock();
  if (once && Waiting(loop, function, first)) {
    QueueUnlock(old);
    return 0;
  }
  if (loop->numberOfFunctions >= kRunLoopSlots) {
    UINT32 refused = gRefusedPosts++;
    INT32 count = loop->numberOfFunctions;
    QueueUnlock(old);
    UIErrorLog(kPostName, __LINE__, "Cannot defer function (%s), function queue is full (count:%d)", name ? name : "",
               refused);
    UIErrorLog(kPostName, __LINE__, "runLoop->numberOfFunctions: %d", count);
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

}  // namespace

INTN RunLoopExecuteDeferredFunc(DeferredFunction function, UINT64 first, UINT64 second, const CHAR8 *name) {
  return Post(function, first, second, name, false);
}

INTN RunLoopPostOnce(DeferredFunction function, UINT64 first, UINT64 second, const CHAR8 *name) {
  return Post(function, first, second, name, true);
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
  if (orphan) gFirmware.BootServices->FreePool(loop);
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
  if (screen) RunLoopPostOnce(DrawScreenDeferred, screen->handle, 0, "_deferDrawScreen");
  return 0;
}

VOID RunLoopDropPending() {
  if (!gFirmware.BootServices) return;
  EFI_TPL old = QueueLock();
  RunLoop *loop = gCurrentRunLoop;
  bool drop = loop && !loop->running;
  if (drop) gCurrentRunLoop = nullptr;
  QueueUnlock(old);
  if (drop) gFirmware.BootServices->FreePool(loop);
  UIDropInputEvents();
}
