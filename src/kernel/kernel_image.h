// What the kernel-cache phase hands on: the kernel's extent in memory and its entry point.
#pragma once

#include "efi/types.h"

// Kernel addresses are as linked plus the slide; physical addresses are their low 30 bits. All zero before the
// kernel is loaded.
struct KernelImageInfo {
  UINT64 physStart;  // lowest placed segment
  UINT64 physEnd;    // end of the highest placed segment (page-rounded)
  UINT64 entryPhys;
  UINT64 virtStart;
  UINT64 virtEnd;
  UINT64 entryVirt;
};
