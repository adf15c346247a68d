#include "efi/system_table.h"
extern "C" EFI_STATUS EFIAPI CompanionMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
