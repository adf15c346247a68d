// The kernel's entropy seed: random words from the processor, or else timing noise of the ACPI PM timer.
#pragma once

#include "efi/types.h"

// Fills the buffer. With RDRAND the length must be a multiple of 8 (anything else takes the failure exit) and
// each word is a random word XOR the time-stamp counter. Without it, each byte mixes a PM-timer reading with
// the time-stamp counter; without a PM timer the buffer is zeroed and a notice printed.
// @retval EFI_SUCCESS            the buffer was filled (zeros included)
// @retval EFI_INVALID_PARAMETER  a null buffer with a non-zero length
EFI_STATUS FillEntropySeed(UINT8 *buffer, UINTN length);
