/*
 * Filters, sorts, totals and cuts memory map descriptors in place, without allocating. The walks
 * step by the caller's descriptor size and copy or swap whole descriptors, so firmware fields
 * beyond the known structure travel along. Address arithmetic goes through the overflow-checked
 * page helpers, on which the splitting code relies to decide whether a part can exist.
 */
#include "lib/memory_map.h"

#include "lib/checked_math.h"
#include "lib/memory_utils.h"

namespace {

bool UsableMap(const void *map, const void *map_end, UINTN descriptor_size) {
  return map && map_end && descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && map <= map_end;
}

// True while a whole descriptor starts at d before map_end.
bool Within(const EFI_MEMORY_DESCRIPTOR *d, const EFI_MEMORY_DESCRIPTOR *map_end, UINTN descriptor_size) {
  // The unsigned difference needs d at or below map_end. The walks keep to that by stepping only
  // after a whole descriptor was found at d.
  return static_cast<UINTN>(reinterpret_cast<const UINT8 *>(map_end) - reinterpret_cast<const UINT8 *>(d)) >=
         descriptor_size;
}

void SwapBytes(UINT8 *a, UINT8 *b, UINTN n) {
  while (n--) {
    UINT8 t = *a;
    *a++ = *b;
    *b++ = t;
  }
}


// Copies d to the append position and advances that position by one descriptor; the caller then
// adjusts the returned copy.
EFI_MEMORY_DESCRIPTOR *AppendCopy(EFI_MEMORY_DESCRIPTOR **append, const EFI_MEMORY_DESCRIPTOR *d,
                                  UINTN descriptor_size) {
  EFI_MEMORY_DESCRIPTOR *copy = *append;
  CopyMemory(copy, d, descriptor_size);
  *append = NextMemoryDescriptor(copy, descriptor_size);
  return copy;
}

void MoveStart(EFI_MEMORY_DESCRIPTOR *d, UINT64 pages) {
  d->PhysicalStart += pages * EFI_PAGE_SIZE;
  // A virtual start of 0 stays 0 instead of turning into a small bogus address.
  if (d->VirtualStart) d->VirtualStart += pages * EFI_PAGE_SIZE;
}

}  // namespace

bool MemoryDescriptorPagesFit(const EFI_MEMORY_DESCRIPTOR *d, UINT64 pages) {
  UINT64 bytes = 0, start = 0;
  // The resulting address itself must be representable, so one page at 0xFFFFFFFFFFFFF000 does not
  // fit, as its end would be 2^64.
  return CheckedMultiply<UINT64>(pages, EFI_PAGE_SIZE, &bytes) && CheckedAdd<UINT64>(d->PhysicalStart, bytes, &start);
}

UINT64 MemoryDescriptorEnd(const EFI_MEMORY_DESCRIPTOR *d) {
  // With zero pages the end equals the start, so such a descriptor holds no address.
  return MemoryDescriptorPagesFit(d, d->NumberOfPages) ? d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE : ~0ull;
}

bool IsRuntimeDescriptor(const EFI_MEMORY_DESCRIPTOR *d) {
  // Reserved memory is left out even when it carries the run-time attribute.
  return d->Type != EfiReservedMemoryType && (d->Attribute & EFI_MEMORY_RUNTIME);
}

EFI_STATUS CompactRuntimeMap(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR **map_end, UINTN descriptor_size) {
  if (!map_end || !UsableMap(map, *map_end, descriptor_size)) return EFI_INVALID_PARAMETER;
  // out marks the next free slot and never passes d, so no descriptor is overwritten before it has
  // been read. Kept descriptors stay in their order.
  EFI_MEMORY_DESCRIPTOR *out = map;
  for (EFI_MEMORY_DESCRIPTOR *d = map; Within(d, *map_end, descriptor_size);
       d = NextMemoryDescriptor(d, descriptor_size)) {
    if (!IsRuntimeDescriptor(d)) continue;
    if (out != d) CopyMemory(out, d, descriptor_size);  // out lies below d, so a forward copy is safe
    out = NextMemoryDescriptor(out, descriptor_size);
  }
  *map_end = out;
  return EFI_SUCCESS;
}

EFI_STATUS SortMemoryMap(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR *map_end, UINTN descriptor_size) {
  if (!UsableMap(map, map_end, descriptor_size)) return EFI_INVALID_PARAMETER;
  // Insertion sort by adjacent swaps: stable, and needs no temporary of the firmware's descriptor size.
  UINT8 *base = reinterpret_cast<UINT8 *>(map);
  // The division drops a trailing partial descriptor.
  UINTN count = static_cast<UINTN>(reinterpret_cast<UINT8 *>(map_end) - base) / descriptor_size;
  for (UINTN i = 1; i < count; i++) {
    for (UINTN j = i; j > 0; j--) {
      UINT8 *a = base + (j - 1) * descriptor_size, *b = a + descriptor_size;
      // Everything before i is already sorted, so the first pair in order ends the search.
      // Stopping on equal starts is what keeps the sort stable.
      if (reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(a)->PhysicalStart <=
          reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(b)->PhysicalStart)
        break;
      SwapBytes(a, b, descriptor_size);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS CountRuntimePages(const EFI_MEMORY_DESCRIPTOR *map, const EFI_MEMORY_DESCRIPTOR *map_end,
                             UINTN descriptor_size, UINTN *count, UINT64 *pages) {
  if (!count || !pages || !UsableMap(map, map_end, descriptor_size)) return EFI_INVALID_PARAMETER;
  *count = 0;
  *pages = 0;
  for (const EFI_MEMORY_DESCRIPTOR *d = map; Within(d, map_end, descriptor_size);
       d = NextMemoryDescriptor(d, descriptor_size)) {
    if (!IsRuntimeDescriptor(d)) continue;
    // Once the total is all ones, a further nonzero count overflows again and leaves it there.
    ++*count;
    // Absurd page counts saturate rather than wrap into a small total that would pass a size check.
    if (!CheckedAdd<UINT64>(*pages, d->NumberOfPages, pages)) *pages = ~0ull;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SplitMemoryDescriptor(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR *map_end,
                                 EFI_MEMORY_DESCRIPTOR **append, EFI_MEMORY_DESCRIPTOR **found,
                                 UINTN descriptor_size, UINT64 address, UINT64 pages) {
  if (!append || !*append || !found || !UsableMap(map, map_end, descriptor_size)) return EFI_INVALID_PARAMETER;
  *found = nullptr;
  // Takes the first descriptor that holds the address. For example, take one starting at 0x1000
  // with 8 pages, and a request for 2 pages at 0x3000.
  EFI_MEMORY_DESCRIPTOR *d = map;
  for (; Within(d, map_end, descriptor_size); d = NextMemoryDescriptor(d, descriptor_size))
    if (address >= d->PhysicalStart && address < MemoryDescriptorEnd(d)) break;
  if (!Within(d, map_end, descriptor_size)) return EFI_NOT_FOUND;

  if (address > d->PhysicalStart) {
    UINT64 distance = address - d->PhysicalStart;
    // In the example lead is 2. An address inside a page rounds up, so the cut then starts at the
    // next page boundary.
    UINT64 lead = distance / EFI_PAGE_SIZE + ((distance % EFI_PAGE_SIZE) ? 1 : 0);
    if (lead > d->NumberOfPages) lead = d->NumberOfPages;
    // The address lies in the last, partial page below the top: no whole page starts at it.
    if (!MemoryDescriptorPagesFit(d, lead)) return EFI_NOT_FOUND;
    // The copy is taken before d moves, since it must keep the old start. In the example it covers
    // 2 pages at 0x1000, and d becomes 6 pages at 0x3000.
    AppendCopy(append, d, descriptor_size)->NumberOfPages = lead;
    MoveStart(d, lead);
    d->NumberOfPages -= lead;
  }
  if (d->NumberOfPages > pages) {
    // Pages that would lie past the top of the address space make no trailing part.
    if (MemoryDescriptorPagesFit(d, pages)) {
      // Copied while d still has its full remaining count. In the example the tail gets 6 - 2 = 4
      // pages and moves to 0x5000, and d keeps 2.
      EFI_MEMORY_DESCRIPTOR *tail = AppendCopy(append, d, descriptor_size);
      tail->NumberOfPages = d->NumberOfPages - pages;
      MoveStart(tail, pages);
    }
    d->NumberOfPages = pages;
  }
  *found = d;
  return EFI_SUCCESS;
}
