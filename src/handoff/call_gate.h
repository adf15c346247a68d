// The kernel call gate: position-independent code copied into a page below 4 GiB and called with the
// boot-arguments address and the kernel entry; it leaves long mode and jumps to the kernel.
//
// Called with the firmware's calling convention (ECX: boot-arguments address, EDX: kernel entry). It patches
// its own far pointer and descriptor-table pointer with the addresses it runs at, loads its three-entry
// descriptor table (null, flat 32-bit code at 0x08, flat 32-bit data at 0x10), far-jumps into 32-bit
// compatibility code, turns paging and then long mode off, and jumps to the entry with the boot-arguments
// address in EAX. It never returns.
#pragma once

#include "efi/types.h"

constexpr UINTN kKernelCallGateSize = 134;
extern "C" const UINT8 kKernelCallGateCode[kKernelCallGateSize];

// Where the gate keeps its data, as offsets into the code; the unit test reads the descriptors there.
constexpr UINTN kKernelCallGateTablePointerOffset = 94;  // 16-bit limit, then the 64-bit base
constexpr UINTN kKernelCallGateFarPointerOffset = 104;   // 32-bit offset, then the 16-bit selector
constexpr UINTN kKernelCallGateTableOffset = 110;        // three 8-byte descriptors
constexpr UINT16 kKernelCallGateCodeSelector = 0x08;
constexpr UINT16 kKernelCallGateDataSelector = 0x10;
