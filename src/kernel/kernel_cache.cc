// No kernel-cache reader yet: there is never a kernel to load.
#include "kernel/kernel_cache.h"

EFI_STATUS LoadKernelCache(EFI_LOAD_FILE_PROTOCOL *, EFI_FILE_PROTOCOL *, KernelImageInfo *kernel) {
  if (!kernel) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
