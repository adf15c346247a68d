// What the kernel-cache phase hands on: the kernel's extent in memory and its entry point.
#pragma once

#include "efi/types.h"

struct KernelImageInfo {
  UINT64 LowestAddress;
  UINT64 HighestAddress;
  UINT64 EntryPoint;
};
