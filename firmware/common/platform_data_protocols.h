// Device properties and network-boot information for standard firmware, which has neither: freestanding, with
// fixed storage, installed by the companion (simfw has its own, fuller ones).
#pragma once

#include "efi/system_table.h"
#include "platform/device_properties.h"
#include "platform/netboot_info.h"

// The store holds at most this many properties of at most kDevicePropertyMaxValue bytes, for devices whose
// paths are at most kDevicePropertyMaxPath bytes and names at most kDevicePropertyMaxName units.
constexpr UINTN kDevicePropertyMaxCount = 16;
constexpr UINTN kDevicePropertyMaxValue = 256;
constexpr UINTN kDevicePropertyMaxPath = 128;
constexpr UINTN kDevicePropertyMaxName = 32;

// Installs the device-properties protocol on a new handle with an empty store. The blob (GetPropertyBuffer)
// is: u32 total size, u32 version 1, u32 device count, then per device u32 size, u32 property count, the
// device path, and per property u32 (4 + name bytes), the UTF-16 name with its NUL, u32 (4 + value bytes),
// the value. SetProperty answers EFI_OUT_OF_RESOURCES when the store is full or an item too large.
EFI_STATUS InstallDeviceProperties(EFI_BOOT_SERVICES *bs);

// Installs the network-boot information protocol on `device` (null: a new handle). The replies are copied
// (at most kNetBootReplyMaxSize bytes each); a reply of size 0 answers EFI_NOT_FOUND.
constexpr UINTN kNetBootReplyMaxSize = 1500;
EFI_STATUS InstallNetBootInfo(EFI_BOOT_SERVICES *bs, EFI_HANDLE device, const void *dhcp, UINTN dhcp_size,
                              const void *bsdp, UINTN bsdp_size);
