// FatalError and the failure exit every unrecoverable error ends in.
#include <stdarg.h>

#include "arch/arch.h"
#include "boot/boot_globals.h"
#include "diag/boot_notes.h"
#include "graphics/boot_screen.h"
#include "graphics/console_mode.h"
#include "lib/console.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/tracked_events.h"
#include "lib/tracked_memory.h"
#include "unlock/key_store.h"

namespace {

constexpr UINTN kFailureStallMicroseconds = 10'000'000;

// How far the failure exit has come, and whether FatalError is printing: a step that fails (the failure
// image's pool, a tag block) enters again, and each entry leaves out what it found under way.
enum FailurePhase : UINT32 { kNotFailing, kRestoringScreen, kGivingBack };
FailurePhase gFailurePhase = kNotFailing;
bool gPrintingFatal;

// The entry point's way back, kept by value: a run the firmware's harness ends without returning (a reset,
// the kernel) leaves no pointer into its dead frames behind, only a point for an image that is gone.
struct FailureReturn {
  ArchReturnPoint Point;
  EFI_HANDLE Image;
  bool Armed;
};
FailureReturn gFailureReturn;

struct BodyCall {
  EFI_STATUS (*Body)(void *);
  void *Context;
};

uint64_t CallBody(void *context) {
  const BodyCall *call = static_cast<const BodyCall *>(context);
  return call->Body(call->Context);
}

}  // namespace

void FatalError(const CHAR8 *format, ...) {
  // A message whose printing fails brings its own failure here: that one is not printed.
  if (!gPrintingFatal) {
    gPrintingFatal = true;
    va_list args;
    va_start(args, format);
    ConsolePrintV(format, args);
    va_end(args);
    gPrintingFatal = false;
  }
  FailAndExit(EFI_ABORTED);
}

void FailAndExit(EFI_STATUS status) {
  gPrintingFatal = false;
  // Past the exit from boot services there is no firmware to return to: keep the processor parked.
  if (!gFirmware.BootServices) {
    ClearUnlockSecrets();
    ClearBootNoteSecrets();
    for (;;) CpuIdle();
  }
  const FailurePhase entered_in = gFailurePhase;
  if (entered_in == kNotFailing) {
    gFailurePhase = kRestoringScreen;
    // No notification may run on the memory given back below: the animation, the login window's timers, the
    // event service and the sounds are all closed first.
    CloseAllTrackedEvents();
    gBoot.AnimationEvent = nullptr;
    RestoreConsoleMode();
    DrawBootGraphics(kBootGraphicsFailure);
  }
  if (entered_in != kGivingBack) {
    gFailurePhase = kGivingBack;
    CloseAllTrackedEvents();  // again, for an entry that skipped the screen
    gBoot.AnimationEvent = nullptr;
    // Keys must not outlive the loader in the memory it gives back.
    ClearUnlockSecrets();
    ClearBootNoteSecrets();
    FreeAllTracked();
    if (ConsoleIsTextMode()) ConsolePrint("Boot failed, sleeping for 10 seconds before exiting...\n");
    gFirmware.BootServices->Stall(kFailureStallMicroseconds);
  }
  gFailurePhase = kNotFailing;
  // The run that Exit leaves is over; should Exit come back, its entry point returns instead.
  const bool can_return = gFailureReturn.Armed && gFailureReturn.Image == gFirmware.ImageHandle;
  gFailureReturn.Armed = false;
  gFirmware.BootServices->Exit(gFirmware.ImageHandle, status, 0, nullptr);
  if (can_return) ArchReturnTo(&gFailureReturn.Point, EFI_ABORTED);
  for (;;) gFirmware.BootServices->Stall(kFailureStallMicroseconds);
}

EFI_STATUS RunWithFailureReturn(EFI_HANDLE image, EFI_STATUS (*body)(void *context), void *context) {
  const FailureReturn outer = gFailureReturn;  // a child loader run in this same process keeps its own
  const FailurePhase outer_phase = gFailurePhase;
  gFailureReturn.Image = image;
  gFailureReturn.Armed = true;
  gFailurePhase = kNotFailing;
  BodyCall call = {body, context};
  const EFI_STATUS status = static_cast<EFI_STATUS>(ArchRunReturnable(CallBody, &call, &gFailureReturn.Point));
  gFailureReturn = outer;
  gFailurePhase = outer_phase;
  return status;
}
