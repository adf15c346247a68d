// The kernel call gate: position-independent code copied into a page below 4 GiB and called with the
// boot-arguments address and the kernel entry; it leaves long mode and jumps to the kernel.
#pragma once

#include "efi/types.h"

constexpr UINTN kKernelCallGateSize = 134;
extern const UINT8 kKernelCallGateCode[kKernelCallGateSize];
