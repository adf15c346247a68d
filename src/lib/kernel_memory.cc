#include "lib/kernel_memory.h"

#include "lib/checked_math.h"
#include "lib/console.h"
#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"

namespace {

constexpr UINT64 kNone = ~0ull;

struct KernelRegion {
  UINT64 KernelStart;  // all ones until something is placed
  UINT64 KernelEnd;
  UINT64 PhysicalStart;
  UINT64 PhysicalEnd;
};

// Starts of all ones and ends of 0 lose every Min and Max, so the first block sets the extent
// without a special case.
KernelRegion gRegion = {kNone, 0, kNone, 0};

UINT64 Min(UINT64 a, UINT64 b) { return a < b ? a : b; }
UINT64 Max(UINT64 a, UINT64 b) { return a > b ? a : b; }

}  // namespace

UINT64 AllocateKernelMemory(UINT64 *size, UINT64 *kernel_address) {
  if (!gFirmware.BootServices || !size) return 0;
  UINT64 pages64 = *size / EFI_PAGE_SIZE + ((*size % EFI_PAGE_SIZE) ? 1 : 0);
  UINT64 kernel;
  if (kernel_address && *kernel_address) {
    kernel = *kernel_address;
  } else if (gRegion.KernelStart == kNone) {
    return 0;
  } else {
    kernel = gRegion.KernelEnd;
  }
  UINT64 physical = KernelToPhysical(kernel);
  // The record keeps sizes to 32 bits; a larger request would be cut to a block smaller than the caller fills.
  // A block running past the top of the kernel address space would wrap the region's end below its start.
  UINT64 kernel_end = 0;
  if (pages64 > 0xFFFFFFFFull / EFI_PAGE_SIZE || !CheckedAdd<UINT64>(kernel, pages64 * EFI_PAGE_SIZE, &kernel_end)) {
    ConsolePrint("Error allocating 0x%lx pages at 0x%016qx alloc type %d\n", pages64, physical, 2);
    return 0;
  }
  UINT32 pages = static_cast<UINT32>(pages64);
  if (pages) {
    EFI_PHYSICAL_ADDRESS address = physical;
    if (EFI_ERROR(AllocateTrackedPages(AllocateAddress, EfiLoaderData, pages, &address))) {
      ConsolePrint("Error allocating 0x%lx pages at 0x%016qx alloc type %d\n", static_cast<UINT64>(pages), physical,
                   2);
      return 0;
    }
  }
  UINT64 rounded = static_cast<UINT32>(pages * EFI_PAGE_SIZE);
  *size = rounded;
  gRegion.KernelStart = Min(gRegion.KernelStart, kernel);
  gRegion.KernelEnd = Max(gRegion.KernelEnd, kernel_end);
  gRegion.PhysicalStart = Min(gRegion.PhysicalStart, physical);
  gRegion.PhysicalEnd = Max(gRegion.PhysicalEnd, physical + rounded);
  if (kernel_address) *kernel_address = kernel;
  return physical;
}

void FreeKernelMemory(UINT64 physical_address, UINT64 kernel_address, UINT64 size) {
  // The size must be the rounded one stored back by the allocation: after a request for 0x1801
  // bytes, 0x2000 matches the ends and 0x1801 does not.
  if (physical_address + size != gRegion.PhysicalEnd || kernel_address + size != gRegion.KernelEnd) return;
  UINT64 pages = size / EFI_PAGE_SIZE;
  if (pages) {
    if (EFI_ERROR(FreeTrackedPages(physical_address, pages))) {
      ConsolePrint("Error deallocating 0x%lx pages at 0x%016qx\n", pages, physical_address);
      return;
    }
  }
  // The starts stay, so the next request without an address reuses the space just released.
  gRegion.PhysicalEnd -= size;
  gRegion.KernelEnd -= size;
}

KernelMemoryMark MarkKernelMemory() {
  return {gRegion.KernelStart, gRegion.KernelEnd, gRegion.PhysicalStart, gRegion.PhysicalEnd};
}

void RewindKernelMemory(const KernelMemoryMark &mark) {
  gRegion = {mark.KernelStart, mark.KernelEnd, mark.PhysicalStart, mark.PhysicalEnd};
}

void GetKernelMemoryRange(UINT64 *physical_start, UINT64 *physical_end) {
  if (physical_start) *physical_start = gRegion.PhysicalStart;
  if (physical_end) *physical_end = gRegion.PhysicalEnd;
}

void GetKernelAddressRange(UINT64 *kernel_start, UINT64 *kernel_end) {
  if (kernel_start) *kernel_start = gRegion.KernelStart;
  if (kernel_end) *kernel_end = gRegion.KernelEnd;
}

void ResetKernelMemory() { gRegion = {kNone, 0, kNone, 0}; }
