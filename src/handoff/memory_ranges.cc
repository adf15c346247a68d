// Memory ranges handed to the kernel (RAM disk, failure image): one property each under "/chosen/memory-map".
#include "handoff/device_tree.h"

#include "lib/tracked_memory.h"

EFI_STATUS AddMemoryRange(const CHAR8 *name, UINT64 address, UINT64 length) {
  if (!name) return EFI_INVALID_PARAMETER;
  // The kernel reads 32-bit fields; a range it could not address is refused rather than cut.
  if (address > 0xFFFFFFFFull || length > 0xFFFFFFFFull || address + length > 0x100000000ull)
    return EFI_INVALID_PARAMETER;
  UINTN characters = 0;
  while (characters <= kDTMaxPropertyNameLength && name[characters]) characters++;
  if (characters > kDTMaxPropertyNameLength) return EFI_INVALID_PARAMETER;

  if (!DTLookup("", false)) return EFI_NOT_READY;
  DTNode *node = DTLookup(kDTMemoryMapPath, true);
  if (!node) return EFI_OUT_OF_RESOURCES;
  if (DTFindProperty(node, name)) return EFI_ALREADY_STARTED;

  auto *copy = static_cast<CHAR8 *>(AllocateTrackedPool(characters + 1));
  if (!copy) return EFI_OUT_OF_RESOURCES;
  __builtin_memcpy(copy, name, characters + 1);
  UINT32 range[2] = {static_cast<UINT32>(address), static_cast<UINT32>(length)};
  DTProperty *property = DTAddProperty(node, copy, sizeof range, range, true);
  if (!property) {
    FreeTrackedPool(copy);
    return EFI_OUT_OF_RESOURCES;
  }
  property->NameOwned = true;
  return EFI_SUCCESS;
}
