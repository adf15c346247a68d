// Fails the host build when the test kernel's idea of the boot-arguments record drifts from the loader's.
#include "handoff/boot_args.h"

extern "C" {
#include "boot_args_fields.h"
}

static_assert(sizeof(BootArgs) == kTkBootArgsSize);
static_assert(__builtin_offsetof(BootArgs, memoryMap) == kTkMemoryMapOffset);
static_assert(__builtin_offsetof(BootArgs, memoryMapSize) == kTkMemoryMapSizeOffset);
static_assert(__builtin_offsetof(BootArgs, deviceTree) == kTkDeviceTreeOffset);
static_assert(__builtin_offsetof(BootArgs, deviceTreeLength) == kTkDeviceTreeLengthOffset);
static_assert(__builtin_offsetof(BootArgs, performanceData) == kTkPerformanceDataOffset);
static_assert(__builtin_offsetof(BootArgs, performanceDataSize) == kTkPerformanceDataSizeOffset);
static_assert(__builtin_offsetof(BootArgs, keyStoreData) == kTkKeyStoreDataOffset);
static_assert(__builtin_offsetof(BootArgs, keyStoreDataSize) == kTkKeyStoreDataSizeOffset);
