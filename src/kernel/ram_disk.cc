#include "kernel/ram_disk.h"

EFI_STATUS LoadRAMDisk(EFI_LOAD_FILE_PROTOCOL *, EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
