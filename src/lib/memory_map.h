// Utilities over the firmware's memory map. Descriptors are walked with the size the firmware reported, which
// may exceed sizeof(EFI_MEMORY_DESCRIPTOR); a size below it makes every operation refuse the map. A trailing
// piece shorter than one descriptor is ignored.
#pragma once

#include "efi/types.h"

// Run-time descriptors: nonzero type and the EFI_MEMORY_RUNTIME attribute.
bool IsRuntimeDescriptor(const EFI_MEMORY_DESCRIPTOR *d);

// Keeps only run-time descriptors, packed to the front, and moves *map_end behind the last one kept.
EFI_STATUS CompactRuntimeMap(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR **map_end, UINTN descriptor_size);
// Sorts by physical start, ascending; descriptors with equal starts keep their order.
EFI_STATUS SortMemoryMap(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR *map_end, UINTN descriptor_size);
// Counts the run-time descriptors and sums their pages (all ones when the sum passes 64 bits).
EFI_STATUS CountRuntimePages(const EFI_MEMORY_DESCRIPTOR *map, const EFI_MEMORY_DESCRIPTOR *map_end,
                             UINTN descriptor_size, UINTN *count, UINT64 *pages);
// Cuts the descriptor holding address so that it covers exactly [address, address + pages pages) (or less when
// it ends earlier): the leading and trailing parts are copied to *append, which advances by one descriptor per
// part; the caller provides that room behind the map. *found receives the cut descriptor. A part that would
// start past the top of the address space is not made. EFI_NOT_FOUND when no descriptor holds the address, or
// when it lies in a descriptor's partial last page below the top (no whole page starts there).
EFI_STATUS SplitMemoryDescriptor(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR *map_end,
                                 EFI_MEMORY_DESCRIPTOR **append, EFI_MEMORY_DESCRIPTOR **found,
                                 UINTN descriptor_size, UINT64 address, UINT64 pages);

// Whether d's start, moved on by `pages` pages, still lies inside the 64-bit address space; with its own page
// count, whether its whole range does.
bool MemoryDescriptorPagesFit(const EFI_MEMORY_DESCRIPTOR *d, UINT64 pages);
// The end of the range d covers, all ones rather than wrapped for absurd page counts.
UINT64 MemoryDescriptorEnd(const EFI_MEMORY_DESCRIPTOR *d);

// The descriptor after d in a map of the given descriptor size.
inline EFI_MEMORY_DESCRIPTOR *NextMemoryDescriptor(const EFI_MEMORY_DESCRIPTOR *d, UINTN descriptor_size) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(const_cast<UINT8 *>(reinterpret_cast<const UINT8 *>(d)) +
                                                   descriptor_size);
}
