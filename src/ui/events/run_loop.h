// The run loop of the login interface: a ring of 128 deferred calls that notifications post and the loop
// runs one at a time at the application level, plus the paced sleeps of the animations.
#pragma once

#include "efi/types.h"

struct RunLoop;
struct DUScreen;

// Returns 0 on success; anything else is logged by the loop and otherwise ignored.
typedef UINT64 (*DeferredFunction)(RunLoop *loop, UINT64 first, UINT64 second);

constexpr INT32 kRunLoopSlots = 128;

struct RunLoop {
  UINT8 exiting;
  UINT8 running;  // RunLoopRun is draining this loop
  UINT8 inCall;   // the call at head has started
  volatile INT32 head;
  volatile INT32 numberOfFunctions;
  DeferredFunction functions[kRunLoopSlots];
  UINT64 firstArguments[kRunLoopSlots];
  UINT64 secondArguments[kRunLoopSlots];
  const CHAR8 *names[kRunLoopSlots];
};

// Runs posted calls until RunLoopExit has been called and the queue is empty; then frees the loop and returns
// 0. 1 when no run loop could be made.
UINTN RunLoopRun();
// Runs the calls waiting now, and those they post, until the queue is empty; the loop stays. The number run.
UINTN RunLoopRunPosted();
// Posts a call: 0 posted, -1 queue full (the call is dropped), 1 no run loop. Safe from notifications.
INTN RunLoopExecuteDeferredFunc(DeferredFunction function, UINT64 first, UINT64 second, const CHAR8 *name);
// Posts the call unless the same function with the same first argument is already waiting (not yet started):
// what a periodic timer or a pointer move posts collapses into one call while the loop is busy. As above.
INTN RunLoopPostOnce(DeferredFunction function, UINT64 first, UINT64 second, const CHAR8 *name);
// Marks the current run loop as exiting and forgets it; the next use starts a new one. 0, or 1 without a loop.
UINTN RunLoopExit();

// Waits milliseconds with notifications running; 0, or 1 when the sleep timer cannot be made.
UINTN RunLoopSleep(UINT32 milliseconds);
// Draws the screen and waits: the frame lasts the longer of the drawing and the period.
UINTN RunLoopDrawAndSleep(DUScreen *screen, UINT32 milliseconds);
UINTN SleepFunnel(DUScreen *screen, UINT32 milliseconds);
// Posts a draw of the screen, named by its handle (once while one is waiting). Always 0.
UINTN _deferDrawScreen(DUScreen *screen);

// The current run loop, or null when none exists yet (no allocation).
RunLoop *RunLoopCurrent();
// Forgets the current run loop without touching it: the firmware that held its memory is gone.
VOID RunLoopDiscard();
// After the run: frees a current loop that nobody runs, with the calls that notifications posted into it
// before they were unregistered. Their objects are gone or going; none of them runs.
VOID RunLoopDropPending();
// Posts refused so far in this boot.
UINT32 RunLoopRefusedPosts();
