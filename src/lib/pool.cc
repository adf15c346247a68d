#include "lib/pool.h"

#include "lib/firmware_services.h"
#include "lib/memory_utils.h"

void *AllocatePoolUntracked(UINTN size) {
  if (!gFirmware.BootServices) return nullptr;
  void *block = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->AllocatePool(EfiBootServicesData, size, &block))) return nullptr;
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
  if (block && gFirmware.BootServices) gFirmware.BootServices->FreePool(block);
}
