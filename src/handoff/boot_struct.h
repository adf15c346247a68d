// The kernel's boot-arguments record: built before the RAM disk, finished (with the memory map and the exit
// from boot services) just before the kernel is entered.
#pragma once

#include "efi/loaded_image.h"
#include "kernel/kernel_image.h"

// Allocates the record in the kernel region (gBoot.BootArgsRecord), remembers the ACPI work area, and creates
// "/chosen" with the root selection, the boot file and device properties and the RAM-disk extents. Fatal when
// the record or "/chosen" cannot be made or the kernel cache's path is unknown.
EFI_STATUS InitBootStruct(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR8 *command_line);
// Adds the remaining nodes, fills the record, flattens the tree into the kernel region, then runs the final
// memory map and leaves the boot services. Fatal failures as the record's parts describe.
EFI_STATUS FinalizeBootStruct(const CHAR8 *command_line, KernelImageInfo *kernel);

// The address the firmware's ACPI variable record names for its work area (0: none), as InitBootStruct found.
UINT64 AcpiWorkAreaAddress();

// The processor's family and model as CPUID leaf 1 reports them: extended family added for family 15,
// extended model for families 6 and 15.
void CpuFamilyModel(UINT32 *family, UINT32 *model);
// "MSTc" from the SMC with its top bit cleared, for the processors that have the limit; false otherwise.
bool ReadSmcPowerLimit(UINT32 *limit);
