// Guards the low gigabyte of simfw's RAM, where every kernel address lands (its low 30 bits), so that a kernel
// loader touching a page it was not given is caught by ASan like any pool overrun. The free pages are poisoned
// once; the boot services' AllocatePages and FreePages are wrapped so that pages handed out there read and write
// normally until they are given back. Nothing else allocates there in a fuzz run: simfw hands out pages
// that carry no address from the top of the arena down.
#pragma once

#include <sanitizer/asan_interface.h>

#include <map>

#include "efi/system_table.h"
#include "lib/kernel_memory.h"
#include "sim/simfw.h"

namespace kernel_page_guard {

constexpr UINT64 kWindowEnd = kKernelPhysicalMask + 1;

struct State {
  EFI_STATUS(EFIAPI *allocatePages)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) = nullptr;
  EFI_STATUS(EFIAPI *freePages)(EFI_PHYSICAL_ADDRESS, UINTN) = nullptr;
  std::map<UINT64, UINT64> given;  // start -> end of the open blocks inside the window
};

inline State &Guard() {
  static State state;
  return state;
}

// The part of [start, end) inside the window; false when none of it is.
inline bool Clip(UINT64 *start, UINT64 *end) {
  if (*end > kWindowEnd) *end = kWindowEnd;
  return *start < *end;
}

inline void Poison(UINT64 start, UINT64 end) {
  if (Clip(&start, &end)) ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(start), end - start);
}

inline void Unpoison(UINT64 start, UINT64 end) {
  if (Clip(&start, &end)) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(start), end - start);
}

// Poisons [start, end) except the blocks still given out (a failed request may cover some of them).
inline void PoisonFree(UINT64 start, UINT64 end) {
  Poison(start, end);
  for (const auto &[s, e] : Guard().given)
    if (s < end && start < e) Unpoison(s > start ? s : start, e < end ? e : end);
}

inline EFI_STATUS EFIAPI GuardedAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                              EFI_PHYSICAL_ADDRESS *memory) {
  State &g = Guard();
  // simfw fills new pages, so a block at a known address must be open before the call.
  const bool atAddress = type == AllocateAddress && memory && pages && pages < (1ull << 40);
  const UINT64 start = atAddress ? *memory : 0, end = start + pages * EFI_PAGE_SIZE;
  const bool wraps = atAddress && end < start;
  if (atAddress && !wraps) Unpoison(start, end);
  EFI_STATUS status = g.allocatePages(type, memoryType, pages, memory);
  if (atAddress && !wraps) {
    if (EFI_ERROR(status)) PoisonFree(start, end);
    else if (start < kWindowEnd) g.given[start] = end;
  } else if (!EFI_ERROR(status) && memory && *memory < kWindowEnd) {
    // Any other kind of request below the window's end would have been filled while poisoned: the guard's
    // assumption no longer holds, so say so rather than report a false overrun.
    __builtin_trap();
  }
  return status;
}

inline EFI_STATUS EFIAPI GuardedFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  State &g = Guard();
  EFI_STATUS status = g.freePages(memory, pages);  // simfw scribbles the pages before they close
  if (!EFI_ERROR(status)) {
    UINT64 end = memory + pages * EFI_PAGE_SIZE;
    auto it = g.given.find(memory);
    if (it != g.given.end()) {
      if (it->second > end) g.given[end] = it->second;  // the tail stays given
      g.given.erase(it);
    }
    PoisonFree(memory, end);
  }
  return status;
}

// Once per process, after the machine is set up: poisons the window's free pages and wraps the services.
inline void Install() {
  State &g = Guard();
  if (g.allocatePages) return;
  EFI_BOOT_SERVICES *bs = simfw::BootServices();
  for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap())
    if (d.Type == EfiConventionalMemory) Poison(d.PhysicalStart, d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE);
  g.allocatePages = bs->AllocatePages;
  g.freePages = bs->FreePages;
  bs->AllocatePages = GuardedAllocatePages;
  bs->FreePages = GuardedFreePages;
  bs->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  bs->CalculateCrc32(bs, bs->Hdr.HeaderSize, &crc);
  bs->Hdr.CRC32 = crc;
}

// The blocks given out and not yet returned, inside the window.
inline const std::map<UINT64, UINT64> &Given() { return Guard().given; }

// The kernel region is never given back in a boot; between runs a harness gives it back itself, and then no
// block may stay open in the window.
inline void ReleaseLoaderPages() {
  for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap())
    if (d.Type == EfiLoaderData || d.Type == EfiLoaderCode) simfw::BootServices()->FreePages(d.PhysicalStart, d.NumberOfPages);
  ResetKernelMemory();
  if (!Given().empty()) __builtin_trap();
}

}  // namespace kernel_page_guard
