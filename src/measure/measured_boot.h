// Measured boot: when the firmware offers the TCG2 protocol and a TPM is present, what the loader reads and uses
// is measured into the TPM before it is used, each with an EV_IPL event in the firmware's log (SHA-256 is one of
// the banks the firmware extends). Files go into PCR 9 with their path in UTF-8 as event data, the kernel
// command line into PCR 12. Without the protocol every call here does nothing, so such a boot is unchanged.
// A TPM that fails a measurement does not stop the boot: the first failure is reported on the console, the
// rest quietly. Nothing secret is ever handed in: files are measured as read, before any decryption.
#pragma once

#include "boot/file_access.h"
#include "efi/tcg2.h"
#include "handoff/device_tree.h"

constexpr UINT32 kPcrLoadedFiles = 9;
constexpr UINT32 kPcrCommandLine = 12;

// The firmware's TCG2 protocol when it reports a TPM to measure into, else null.
EFI_TCG2_PROTOCOL *MeasuringTpm();

// Measures `size` bytes at `data` into PCR 9 with `path` (UTF-16) in UTF-8 as the event's data (none when null).
void MeasureLoadedFile(const CHAR16 *path, const void *data, UINT64 size);

// With a TPM: reads the opened file whole, measures it under `path` and turns the handle into one that hands out
// exactly those bytes, so that what is parsed is what was measured. *measured then owns them (free with
// FreeTrackedPool once the handle is done). Without a TPM the handle is left alone and *measured is null.
// Errors of the read are returned and leave the handle as it was.
EFI_STATUS MeasureOpenedFile(FileHandle *file, const CHAR16 *path, void **measured);

// Measures the final kernel command line (its bytes, no terminator) into PCR 12, then hands the kernel a copy
// of the firmware's event log, which now holds every measurement of this boot (see HandEventLogToKernel).
void FinishMeasuredBoot(DTNode *chosen, const CHAR8 *command_line);

// Forgets that a failure was reported (each boot reports its first one).
void ForgetMeasuredBoot();

// The measurement itself: `data` hashed and extended into `pcr` with an EV_IPL event holding `event_data`.
// The event record's size is worked out with checked arithmetic. Returns the firmware's status, or
// EFI_BAD_BUFFER_SIZE / EFI_OUT_OF_RESOURCES for a record that cannot be built; failures are reported once.
EFI_STATUS MeasureEvent(EFI_TCG2_PROTOCOL *tcg2, UINT32 pcr, const void *data, UINT64 size, const void *event_data,
                        UINTN event_size);
