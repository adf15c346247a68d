// After a kernel panic: the "automatically rebooted" notice with the panic dialog, and the shutdown of a
// machine caught in a panic loop.
#pragma once

#include "efi/types.h"

// "ORVL,PanicInfoLog" (boot namespace, little-endian): the times of the last five panics.
constexpr UINT32 kPanicLogMagic = 0x1234;
constexpr UINTN kPanicLogEntries = 5;
constexpr UINTN kPanicChunks = 16;
// Five panics with different reports within this many seconds are a loop.
constexpr UINT32 kPanicLoopSeconds = 179;

struct PanicLog {
  UINT32 Magic;
  UINT32 Newest;   // index of the newest entry, 0 to 4
  UINT32 Crc;      // CRC-32 of the newest report
  EFI_TIME Times[kPanicLogEntries];
};
static_assert(sizeof(PanicLog) == 92);

// Looks for a panic report left by the previous run. With one (and "SystemAudioVolume" bit 7 set, or the
// "debug" option), logs its time, tells the user and shows the panic dialog; a loop shuts the machine down.
// A report already seen last time is only logged.
void CheckPanicLoop();

// Seconds from `earlier` to `later`; 0 when they lie in different years or months, or `later` is earlier.
UINT32 SecondsBetween(const EFI_TIME *earlier, const EFI_TIME *later);
