// Options are not read yet: the command line stays empty and every platform is accepted.
#include "boot/options.h"

#include "boot/boot_globals.h"

void ChooseKernelSlide() {}
void ReadStartupKeys() {}
EFI_STATUS ProcessOptions(EFI_LOAD_FILE_PROTOCOL *, EFI_FILE_PROTOCOL *, const CHAR16 *) { return EFI_SUCCESS; }
void SelectKernelCpuSubtype() { gBoot.KernelCpuSubtype = kCpuSubtypeX86_64; }
EFI_STATUS CheckPlatformSupport(const CHAR8 *) { return EFI_SUCCESS; }
