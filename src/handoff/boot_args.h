// The 4096-byte boot-arguments record the kernel receives (its physical address in EAX at entry).
// Little-endian, zero-filled at allocation; fields not set by anyone stay zero.
#pragma once

#include "efi/types.h"

constexpr UINT16 kBootArgsRevision = 0;
constexpr UINT16 kBootArgsVersion = 2;
constexpr UINT8 kBootArgsEfiMode64 = 64;
// Includes the terminating NUL: FinalizeBootStruct copies at most 1023 characters into the cleared
// array.
constexpr UINTN kBootArgsCommandLineSize = 1024;

// BootArgs::flags bits.
constexpr UINT16 kBootArgsFlagFinalized = 0x01;     // always set by FinalizeBootStruct
constexpr UINT16 kBootArgsFlagHiDPI = 0x02;         // boot screen uses double-density images
constexpr UINT16 kBootArgsFlagBlackMode = 0x04;     // kBootBlackMode
constexpr UINT16 kBootArgsFlagBlackBackground = 0x40;  // kBootBlackBackground (together with 0x01)

// The display as the boot screen left it.
struct BootVideo {
  // Six 32-bit fields make 24 bytes without padding, so a BootVideo at 1048 ends where deviceTree
  // starts, at 1072.
  UINT32 baseAddress;
  UINT32 displayMode;
  UINT32 bytesPerRow;
  UINT32 width;
  UINT32 height;
  UINT32 depth;
};

// Field order and widths are a binary contract with the kernel. The fields are laid out so that
// natural alignment adds no hidden padding. Addresses held in 32-bit fields can only name memory
// below 4 GiB.
struct BootArgs {
  UINT16 revision;
  UINT16 version;
  UINT8 efiMode;
  UINT8 reserved;
  UINT16 flags;
  CHAR8 commandLine[kBootArgsCommandLineSize];
  UINT32 memoryMap;
  UINT32 memoryMapSize;
  UINT32 memoryMapDescriptorSize;
  UINT32 memoryMapDescriptorVersion;
  BootVideo video;
  // Both device-tree fields are written by FlattenDeviceTree; the length is the value DTFlatten
  // leaves in its capacity argument, not the size first asked for.
  UINT32 deviceTree;
  UINT32 deviceTreeLength;
  UINT32 kernelStart;
  UINT32 kernelSize;
  UINT32 runtimePageStart;
  UINT32 runtimePageCount;
  UINT64 runtimeVirtualPageStart;
  UINT32 systemTable;
  // FinalizeBootStruct writes this only when kBootSlideEnabled is set.
  UINT32 kernelSlide;
  UINT32 performanceData;
  UINT32 performanceDataSize;
  // Address and size are stored as a pair, and only when the key store was built with a non-null
  // buffer and a non-zero size.
  UINT32 keyStoreData;
  UINT32 keyStoreDataSize;
  // Fills 1128 to 1143, which puts physicalMemorySize at 1144.
  UINT8 reserved1[16];
  UINT64 physicalMemorySize;
  UINT64 fsbFrequency;
  // Base and bus range come together from the MCFG table; FillPciConfiguration sets all three or
  // leaves all three alone.
  UINT64 pciConfigBase;
  UINT32 pciStartBus;
  UINT32 pciEndBus;
  UINT8 reserved2[8];
  UINT32 smcPowerLimit;
  // The fields before this end at 1184 + 4 = 1188, leaving 2908 bytes. A field added here must
  // take its size out of this array to keep the record at 4096 bytes.
  UINT8 reserved3[4096 - 1188];
};

// These checks turn a shifted field into a build error instead of a kernel that reads the wrong
// bytes. A new field needs its own line here.
static_assert(sizeof(BootArgs) == 4096);
static_assert(__builtin_offsetof(BootArgs, revision) == 0);
static_assert(__builtin_offsetof(BootArgs, version) == 2);
static_assert(__builtin_offsetof(BootArgs, efiMode) == 4);
static_assert(__builtin_offsetof(BootArgs, reserved) == 5);
static_assert(__builtin_offsetof(BootArgs, flags) == 6);
static_assert(__builtin_offsetof(BootArgs, commandLine) == 8);
static_assert(__builtin_offsetof(BootArgs, memoryMap) == 1032);
static_assert(__builtin_offsetof(BootArgs, memoryMapSize) == 1036);
static_assert(__builtin_offsetof(BootArgs, memoryMapDescriptorSize) == 1040);
static_assert(__builtin_offsetof(BootArgs, memoryMapDescriptorVersion) == 1044);
static_assert(__builtin_offsetof(BootArgs, video) == 1048 && sizeof(BootVideo) == 24);
static_assert(__builtin_offsetof(BootArgs, deviceTree) == 1072);
static_assert(__builtin_offsetof(BootArgs, deviceTreeLength) == 1076);
static_assert(__builtin_offsetof(BootArgs, kernelStart) == 1080);
static_assert(__builtin_offsetof(BootArgs, kernelSize) == 1084);
static_assert(__builtin_offsetof(BootArgs, runtimePageStart) == 1088);
static_assert(__builtin_offsetof(BootArgs, runtimePageCount) == 1092);
static_assert(__builtin_offsetof(BootArgs, runtimeVirtualPageStart) == 1096);
static_assert(__builtin_offsetof(BootArgs, systemTable) == 1104);
static_assert(__builtin_offsetof(BootArgs, kernelSlide) == 1108);
static_assert(__builtin_offsetof(BootArgs, performanceData) == 1112);
static_assert(__builtin_offsetof(BootArgs, performanceDataSize) == 1116);
static_assert(__builtin_offsetof(BootArgs, keyStoreData) == 1120);
static_assert(__builtin_offsetof(BootArgs, keyStoreDataSize) == 1124);
static_assert(__builtin_offsetof(BootArgs, physicalMemorySize) == 1144);
static_assert(__builtin_offsetof(BootArgs, fsbFrequency) == 1152);
static_assert(__builtin_offsetof(BootArgs, pciConfigBase) == 1160);
static_assert(__builtin_offsetof(BootArgs, pciStartBus) == 1168);
static_assert(__builtin_offsetof(BootArgs, pciEndBus) == 1172);
static_assert(__builtin_offsetof(BootArgs, smcPowerLimit) == 1184);
