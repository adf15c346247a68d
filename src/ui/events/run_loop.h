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
// Posts a call: 0 posted, -1 queue full (the call is dropped), 1 no run loop. Safe from notifications.
INTN RunLoopExecuteDeferredFunc(DeferredFunction function, UINT64 first, UINT64 second, const CHAR8 *name);
// Marks the current run loop as exiting and forgets it; the next use starts a new one. 0, or 1 without a loop.
UINTN RunLoopExit();

// Waits milliseconds with notifications running; 0, or 1 when the sleep timer cannot be made.
UINTN RunLoopSleep(UINT32 milliseconds);
// Draws the screen and waits: the frame lasts the longer of the drawing and the period.
UINTN RunLoopDrawAndSleep(DUScreen *screen, UINT32 milliseconds);
UINTN SleepFunnel(DUScreen *screen, UINT32 milliseconds);
// Posts a draw of the screen (the pointer-moved redraw). Always 0.
UINTN _deferDrawScreen(DUScreen *screen);

// The current run loop, or null when none exists yet (no allocation).
RunLoop *RunLoopCurrent();
// Forgets the current run loop without touching it: the firmware that held its memory is gone.
VOID RunLoopDiscard();
// Posts refused so far in this boot.
UINT32 RunLoopRefusedPosts();
