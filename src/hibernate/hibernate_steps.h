// The steps of the resume that RestoreHibernationImage runs in order, each in its own file.
#pragma once

#include "hibernate/hibernate_image.h"

// True when the machine is the one that hibernated: the ACPI FACS hardware signature equals the image's,
// or there is no FACS to compare with.
bool HibernateMachineMatches(UINT64 machine_signature);

// The dark-wake decision from the SMC's wake reason (0 when it cannot be read); without an SMC never a dark
// wake. When the result is no dark wake the SMC's wake type is cleared.
bool DecideDarkWake(bool after_unlock, UINT8 *wake_reason);

// Everything the hand-off needs from the read.
struct HibernateHandoffInput {
  UINT8 *Buffer;                  // image buffer, header at its start
  const UINT8 *Chain;             // CBC chaining value after the last decrypted block
  UINT8 *Key;                     // wiped once the chaining value is in the block; may be null
  UINTN KeyLength;
  const UINT8 *ProgressSamples;   // kHandoffProgressSaveSize bytes, or null
  UINTN MapReserve;               // bytes reserved for the memory map
  UINT8 WakeReason;
  UINT64 DisplayTime1, DisplayTime2;
};

// Builds the hand-off block, leaves boot services (up to five tries), converts the memory map for the
// runtime area, sums and copies the restore pages and jumps to the restore code. Returns only when it stops
// before boot services were left; after that a failure halts the processor.
EFI_STATUS HibernateHandOff(const HibernateHandoffInput *input);
