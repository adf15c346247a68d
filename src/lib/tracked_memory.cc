#include "lib/tracked_memory.h"

#include "lib/console.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/plist.h"

namespace {

MemoryTag *gTagsInUse;  // newest first
MemoryTag *gFreeTags;
MemoryTag *gTagBlocks;  // the record at the end of each block, newest first

// Owners of pools kept in tracked blocks, other than the property-list parser's.
constexpr UINTN kMaxStorageOwners = 4;
TrackedStorageForget gStorageOwners[kMaxStorageOwners];

// A free tag moved to the in-use list, taking a new tag block when none is left; null when there is no block.
MemoryTag *TakeTag() {
  if (!gFreeTags) {
    void *block = nullptr;
    if (!gFirmware.BootServices ||
        EFI_ERROR(gFirmware.BootServices->AllocatePool(EfiBootServicesData, kTagBlockSize, &block)) || !block)
      return nullptr;
    MemoryTag *tags = static_cast<MemoryTag *>(block);
    for (UINTN i = kTagsPerBlock; i-- > 0;) {
      tags[i] = {nullptr, 0, 0, gFreeTags};
      gFreeTags = &tags[i];
    }
    MemoryTag *record = &tags[kTagsPerBlock];
    *record = {block, 0, 0, gTagBlocks};
    gTagBlocks = record;
  }
  MemoryTag *tag = gFreeTags;
  gFreeTags = tag->Next;
  tag->Next = gTagsInUse;
  gTagsInUse = tag;
  return tag;
}

// Moves the first in-use tag that matches to the free list; false when none does.
template <typename Match>
bool ReleaseTag(Match match) {
  // link is the address of the pointer that leads to the tag, so the list head and a tag further
  // down are unlinked by the same assignment.
  for (MemoryTag **link = &gTagsInUse; *link; link = &(*link)->Next) {
    MemoryTag *tag = *link;
    if (!match(tag)) continue;
    *link = tag->Next;
    *tag = {nullptr, 0, 0, gFreeTags};
    gFreeTags = tag;
    return true;
  }
  return false;
}

// Pool tags have to be skipped: their PageAddress is 0 and would match a range that starts at
// address 0.
MemoryTag *FindPageTag(EFI_PHYSICAL_ADDRESS address) {
  for (MemoryTag *tag = gTagsInUse; tag; tag = tag->Next)
    if (!tag->Pool && tag->PageAddress == address) return tag;
  return nullptr;
}

// What cannot be recorded is given back first: the failure exit frees only what the tags name.
[[noreturn]] void NoTagFor(void *pool, EFI_PHYSICAL_ADDRESS pages_address, UINTN pages) {
  if (gFirmware.BootServices) {
    if (pool) gFirmware.BootServices->FreePool(pool);
    if (pages) gFirmware.BootServices->FreePages(pages_address, pages);
  }
  FatalError("Can't allocate memory tag");
}

}  // namespace

void *AllocateTrackedPool(UINTN size) {
  if (!gFirmware.BootServices) return nullptr;
  void *block = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->AllocatePool(EfiBootServicesData, size, &block)) || !block) return nullptr;
  MemoryTag *tag = TakeTag();
  if (!tag) NoTagFor(block, 0, 0);
  tag->Pool = block;
  return block;
}

EFI_STATUS TrackPool(void *block) {
  if (!block) return EFI_INVALID_PARAMETER;
  MemoryTag *tag = TakeTag();
  if (!tag) NoTagFor(block, 0, 0);
  tag->Pool = block;
  return EFI_SUCCESS;
}

EFI_STATUS FreeTrackedPool(void *block) {
  if (!block || !gFirmware.BootServices) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = gFirmware.BootServices->FreePool(block);
  if (EFI_ERROR(status)) return status;
  ReleaseTag([block](const MemoryTag *tag) { return tag->Pool == block; });
  return status;
}

EFI_STATUS AllocateTrackedPages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *address) {
  if (!address || !gFirmware.BootServices) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = gFirmware.BootServices->AllocatePages(type, memory_type, pages, address);
  if (EFI_ERROR(status)) return status;
  MemoryTag *tag = TakeTag();
  if (!tag) NoTagFor(nullptr, *address, pages);
  tag->PageCount = pages;
  tag->PageAddress = *address;
  return status;
}

EFI_STATUS FreeTrackedPages(EFI_PHYSICAL_ADDRESS address, UINTN pages) {
  if (!gFirmware.BootServices) return EFI_INVALID_PARAMETER;
  bool known = FindPageTag(address) != nullptr;
  if (!known) ConsolePrint("WARNING: freeing %d unknown pages at %p\n", static_cast<UINT32>(pages), address);
  EFI_STATUS status = gFirmware.BootServices->FreePages(address, pages);
  if (!EFI_ERROR(status) && known)
    ReleaseTag([address](const MemoryTag *tag) { return !tag->Pool && tag->PageAddress == address; });
  return status;
}

void FreeAllTracked() {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (bs) {
    for (MemoryTag *tag = gTagsInUse; tag; tag = tag->Next) {
      if (tag->Pool)
        bs->FreePool(tag->Pool);
      else
        bs->FreePages(tag->PageAddress, tag->PageCount);
    }
    for (MemoryTag *record = gTagBlocks; record;) {
      MemoryTag *previous = record->Next;  // the record lives inside the block it frees
      bs->FreePool(record->Pool);
      record = previous;
    }
  }
  gTagsInUse = nullptr;
  gFreeTags = nullptr;
  gTagBlocks = nullptr;
  // The property-list parser and the registered owners keep their pools in tracked blocks; those are gone now.
  PlistForgetStorage();
  for (TrackedStorageForget forget : gStorageOwners)
    if (forget) forget();
}

bool RegisterTrackedStorageOwner(TrackedStorageForget forget) {
  if (!forget) return false;
  for (TrackedStorageForget &slot : gStorageOwners) {
    if (slot == forget) return true;
    if (!slot) {
      slot = forget;
      return true;
    }
  }
  return false;
}

void GetTrackedMemoryCounts(TrackedMemoryCounts *counts) {
  if (!counts) return;
  *counts = {};
  for (const MemoryTag *tag = gTagsInUse; tag; tag = tag->Next) (tag->Pool ? counts->Pools : counts->PageRanges)++;
  for (const MemoryTag *tag = gFreeTags; tag; tag = tag->Next) counts->FreeTags++;
  for (const MemoryTag *tag = gTagBlocks; tag; tag = tag->Next) counts->TagBlocks++;
}
