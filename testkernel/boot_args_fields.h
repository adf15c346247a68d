// The boot-arguments fields the test kernel follows, by offset in the 4096-byte record. The host build checks
// these against the loader's own definition of the record (boot_args_check.cc).
#pragma once

enum {
  kTkBootArgsSize = 4096,
  kTkMemoryMapOffset = 1032,
  kTkMemoryMapSizeOffset = 1036,
  kTkDeviceTreeOffset = 1072,
  kTkDeviceTreeLengthOffset = 1076,
  kTkPerformanceDataOffset = 1112,
  kTkPerformanceDataSizeOffset = 1116,
  kTkKeyStoreDataOffset = 1120,
  kTkKeyStoreDataSizeOffset = 1124,
};
