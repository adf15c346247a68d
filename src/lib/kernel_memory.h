// The kernel region: a bump allocator that places what the kernel inherits (its segments, the RAM disk, the
// device tree, the boot-arguments record, images) at the physical addresses of its kernel addresses, and keeps
// the region's extent for the boot-arguments record.
#pragma once

#include "efi/types.h"

// The physical address of a kernel address: its low 30 bits.
constexpr UINT64 kKernelPhysicalMask = 0x3FFFFFFF;
constexpr UINT64 KernelToPhysical(UINT64 kernel_address) { return kernel_address & kKernelPhysicalMask; }

// Places *size bytes (rounded up to pages, the rounded size stored back) at *kernel_address when that is given
// and nonzero, else right after the last placed block. Returns the physical address, or 0 when there are no
// boot services, no size record, no address and nothing placed yet, a rounded size beyond 32 bits, a block
// that would end past the top of the kernel address space, or a failed page allocation (the last two reported
// on the console). A size of 0 allocates nothing and returns the current end.
UINT64 AllocateKernelMemory(UINT64 *size, UINT64 *kernel_address);
// Releases the block when it is the last one placed (both its ends match the region's ends); otherwise nothing.
void FreeKernelMemory(UINT64 physical_address, UINT64 kernel_address, UINT64 size);
// The region's extent at one moment, so that a load that fails after placing blocks anywhere in it (the
// kernel's segments, at their link addresses) can give them back: the loader frees their pages itself, then
// puts the extent back to the mark.
struct KernelMemoryMark {
  UINT64 KernelStart, KernelEnd, PhysicalStart, PhysicalEnd;
};
KernelMemoryMark MarkKernelMemory();
void RewindKernelMemory(const KernelMemoryMark &mark);
// The region's physical extent: lowest address and end (all ones and 0 while nothing is placed).
void GetKernelMemoryRange(UINT64 *physical_start, UINT64 *physical_end);
// The region's kernel-address extent, with the same initial values.
void GetKernelAddressRange(UINT64 *kernel_start, UINT64 *kernel_end);
// Forgets the region, as after its pages were given back by the failure exit.
void ResetKernelMemory();
