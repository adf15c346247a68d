// The kernel slide: how far the kernel is moved from its link address, in steps of 2 MiB.
#pragma once

#include "efi/types.h"

constexpr UINT64 kSlideStepShift = 21;  // 2 MiB per slide step

// Byte offset of slide index n (1 to 255): n times 2 MiB, plus 0x10200000 for n of 128 and above on the
// family 6 models 0x2A and 0x3A, whose slides must step over a reserved range.
UINT64 SlideToBytes(UINT32 n);

// Draws a nonzero 8-bit slide index (RDRAND when the processor has it, else the time-stamp counter), stores
// SlideToBytes of it in gBoot.KernelSlide and returns it.
UINT64 ChooseRandomSlide();

// The entry point's slide step: a random slide; the caller turns sliding on.
void ChooseKernelSlide();
