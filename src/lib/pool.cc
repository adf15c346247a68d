/*
 * Wraps the boot services pool calls so that a failed allocation comes back as null. The zeroing
 * and copying variants build on the plain one, and the owner of a block releases it through
 * FreePoolIfAny.
 */
#include "lib/pool.h"

#include "boot/boot_globals.h"
#include "lib/memory_utils.h"

void *AllocatePoolUntracked(UINTN size) {
  if (!gBoot.BootServices) return nullptr;
  void *block = nullptr;
  if (EFI_ERROR(gBoot.BootServices->AllocatePool(EfiBootServicesData, size, &block))) return nullptr;
  return block;
}

void *AllocateZeroPool(UINTN size) {
  void *block = AllocatePoolUntracked(size);
  if (block) ZeroMemory(block, size);
  return block;
}

void *AllocateCopyPool(UINTN size, const void *source) {
  // A null source is accepted only when there is nothing to copy.
  if (!source && size) return nullptr;
  void *block = AllocatePoolUntracked(size);
  if (block) CopyMemory(block, source, size);
  return block;
}

void FreePoolIfAny(void *block) {
  if (block && gBoot.BootServices) gBoot.BootServices->FreePool(block);
}
