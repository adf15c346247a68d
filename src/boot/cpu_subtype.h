// Which kernel the processor can run: the plain x86-64 kernel, or the one built for the newer instruction set.
#pragma once

#include "efi/types.h"

// EFI_SUCCESS when the processor has every instruction the newer kernel uses (FMA, SSE4.2, MOVBE, POPCNT,
// AVX, BMI1, AVX2, BMI2, LZCNT); EFI_UNSUPPORTED otherwise.
EFI_STATUS SupportsHaswellSubtype();

// Subtype 3, or 8 when SupportsHaswellSubtype succeeds.
void SelectKernelCpuSubtype();
