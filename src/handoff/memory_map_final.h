// The last work before the kernel: the final memory map in the kernel region, the exit from boot services,
// the ACPI work area, and the move of every runtime-services region into one runtime area inside the kernel's
// address range with the runtime services switched to virtual addressing.
#pragma once

#include "efi/types.h"
#include "lib/firmware_services.h"

struct BootArgs;

// Pages of slack the runtime area gets over the runtime pages counted before the exit, and the extra pages
// for the platforms that need them when no encrypted-root configuration was loaded.
constexpr UINT64 kRuntimeAreaSlackPages = 11;
constexpr UINT64 kRuntimeAreaExtraPages = 14;
// Pages of ACPI NVS memory protected around the ACPI work area (one more when it is not page-aligned).
constexpr UINT64 kAcpiWorkAreaPages = 4;

// A snapshot of the firmware's memory map in an untracked pool block of *size bytes plus slack (free it with
// FreePoolIfAny). Every failure is fatal: an unexpected size query, no memory, or four failed reads.
EFI_STATUS GetCurrentMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR **map, UINTN *map_key, UINTN *descriptor_size,
                               UINT32 *descriptor_version);

// The memory-map half of FinalizeBootStruct, run after the device tree is flattened: quiesces the listed
// boards' devices, sizes and places the runtime area and the final map, hands the performance records over,
// leaves boot services, protects the ACPI work area at acpi_work_area (0: none), relocates the runtime
// services and fills boot_args (memory map, runtime area, system table, kernel extent, performance data).
// Boot and runtime services are forgotten in gBoot on the way. Every failure is fatal; after the exit a
// failure halts, as nothing is left to return to. EFI_SUCCESS when it returns.
EFI_STATUS FinalizeMemoryMap(EFI_HANDLE image_handle, BootArgs *boot_args, UINT64 acpi_work_area);

// Marks [R rounded down to a page, + 4 or 5 pages) as ACPI NVS inside the first loader, boot-services or
// conventional descriptor holding R, appending one or two descriptors at *map_end (never past map_limit).
//   EFI_SUCCESS            the window is marked
//   EFI_NOT_FOUND          no such descriptor holds R (the map is unchanged)
//   EFI_BUFFER_TOO_SMALL   no room for the new descriptors (the map is unchanged)
//   EFI_INVALID_PARAMETER  a null pointer or a descriptor size below the record's
EFI_STATUS ReserveAcpiWorkArea(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR **map_end,
                               const EFI_MEMORY_DESCRIPTOR *map_limit, UINTN descriptor_size, UINT64 address);

// Cuts the descriptor holding address so that one descriptor (*region) covers exactly [address, + pages);
// the head and tail are appended at *new_map_end with the original type, their virtual starts following the
// cut when they were not 0. Room for two descriptors must lie before map_limit.
//   EFI_NOT_FOUND          no descriptor holds the address
//   EFI_BUFFER_TOO_SMALL   no room for two more descriptors
//   EFI_INVALID_PARAMETER  a null pointer or a descriptor size below the record's
EFI_STATUS SplitMemoryRegion(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR *map_end,
                             EFI_MEMORY_DESCRIPTOR **new_map_end, const EFI_MEMORY_DESCRIPTOR *map_limit,
                             EFI_MEMORY_DESCRIPTOR **region, UINTN descriptor_size, UINT64 address, UINT64 pages);

// Gives every runtime descriptor a virtual start inside [virtual_base, ...), calls SetVirtualAddressMap (or,
// without runtime pages, clears the system table's runtime-services pointer), moves the runtime code and data
// regions to the physical counterparts of their virtual starts inside [area_start, area_end), points
// gFirmware.SystemTable at the moved system table and rewrites the map to describe the moves. *new_map_end
// advances over appended descriptors, never past map_limit.
//   EFI_SUCCESS            done
//   EFI_NO_MAPPING         the runtime area cannot hold the runtime regions (nothing was moved or called)
//   EFI_BUFFER_TOO_SMALL   a moved region could not be described (no room for its pieces)
//   EFI_INVALID_PARAMETER  a null pointer or a descriptor size below the record's
//   other                  SetVirtualAddressMap's failure
EFI_STATUS RelocateRuntimeServices(EFI_MEMORY_DESCRIPTOR *map, EFI_MEMORY_DESCRIPTOR *map_end,
                                   EFI_MEMORY_DESCRIPTOR **new_map_end, const EFI_MEMORY_DESCRIPTOR *map_limit,
                                   UINTN descriptor_size, UINT32 descriptor_version, UINT64 area_start,
                                   UINT64 area_end, UINT64 virtual_base);
