#include "handoff/boot_struct.h"

EFI_STATUS InitBootStruct(EFI_LOADED_IMAGE_PROTOCOL *, const CHAR8 *) { return EFI_SUCCESS; }
EFI_STATUS FinalizeBootStruct(const CHAR8 *, KernelImageInfo *) { return EFI_SUCCESS; }
