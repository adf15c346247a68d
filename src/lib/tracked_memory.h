// Tracked memory: every pool block and page range the loader takes for itself is recorded in a memory tag, so
// that the failure exit can give everything back to the firmware before it returns.
#pragma once

#include "efi/types.h"

struct MemoryTag {
  void *Pool;         // the pool block, or null for a page range
  UINT64 PageCount;   // pages of a page range
  UINT64 PageAddress; // first byte of a page range
  MemoryTag *Next;
};
static_assert(sizeof(MemoryTag) == 32);

// Tags come from untracked 4096-byte pool blocks: 127 tags, then a record whose Pool points to the block and
// whose Next links to the previous block's record.
constexpr UINTN kTagBlockSize = 4096;
constexpr UINTN kTagsPerBlock = kTagBlockSize / sizeof(MemoryTag) - 1;

// A pool block recorded with a new tag; null on failure, with nothing recorded. Running out of memory for a
// tag is fatal ("Can't allocate memory tag"), in this and the other two calls that record: the block or range
// that could not be recorded is given back first.
void *AllocateTrackedPool(UINTN size);
// Records a pool block someone else allocated. EFI_INVALID_PARAMETER for null.
EFI_STATUS TrackPool(void *block);
// FreePool; the block's tag is released only when that succeeds. Returns the FreePool status.
EFI_STATUS FreeTrackedPool(void *block);
// AllocatePages; on success a tag records the range. Returns the firmware's status.
EFI_STATUS AllocateTrackedPages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *address);
// FreePages; on success the range's tag is released. A range without a tag is reported on the console.
// Returns the firmware's status.
EFI_STATUS FreeTrackedPages(EFI_PHYSICAL_ADDRESS address, UINTN pages);
// Frees every tracked block and range, then every tag block; statuses are ignored. The failure exit's step.
// Afterwards every registered storage owner is told to forget its pool.
void FreeAllTracked();

// A pool kept in tracked blocks registers how to drop its pointers into them without freeing anything;
// FreeAllTracked calls it once everything is given back. Registering again is harmless. False when there is
// no room for another owner (or for null): the caller must then not keep its pool in tracked blocks.
using TrackedStorageForget = void (*)();
bool RegisterTrackedStorageOwner(TrackedStorageForget forget);

// What is recorded now, for the failure exit's report and for tests.
struct TrackedMemoryCounts {
  UINTN Pools;
  UINTN PageRanges;
  UINTN TagBlocks;
  UINTN FreeTags;
};
void GetTrackedMemoryCounts(TrackedMemoryCounts *counts);
