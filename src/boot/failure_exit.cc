// FatalError and the failure exit every unrecoverable error ends in.
#include <stdarg.h>

#include "arch/arch.h"
#include "boot/boot_globals.h"
#include "diag/boot_notes.h"
#include "graphics/boot_screen.h"
#include "graphics/console_mode.h"
#include "lib/console.h"
#include "lib/tracked_memory.h"
#include "unlock/key_store.h"

constexpr UINTN kFailureStallMicroseconds = 10'000'000;

void FatalError(const CHAR8 *format, ...) {
  va_list args;
  va_start(args, format);
  ConsolePrintV(format, args);
  va_end(args);
  FailAndExit(EFI_ABORTED);
}

void FailAndExit(EFI_STATUS status) {
  // Past the exit from boot services there is no firmware to return to: keep the processor parked.
  if (!gBoot.BootServices) {
    ClearUnlockSecrets();
    ClearBootNoteSecrets();
    for (;;) CpuIdle();
  }
  if (gBoot.AnimationEvent) {
    gBoot.BootServices->CloseEvent(gBoot.AnimationEvent);
    gBoot.AnimationEvent = nullptr;
  }
  RestoreConsoleMode();
  DrawBootGraphics(kBootGraphicsFailure);
  // Keys must not outlive the loader in the memory it gives back.
  ClearUnlockSecrets();
  ClearBootNoteSecrets();
  FreeAllTracked();
  if (ConsoleIsTextMode()) ConsolePrint("Boot failed, sleeping for 10 seconds before exiting...\n");
  gBoot.BootServices->Stall(kFailureStallMicroseconds);
  gBoot.BootServices->Exit(gBoot.ImageHandle, status, 0, nullptr);
  // Exit does not come back; if it does, there is nowhere left to go.
  for (;;) gBoot.BootServices->Stall(kFailureStallMicroseconds);
}
