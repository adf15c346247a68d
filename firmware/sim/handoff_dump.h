// What the loader handed the kernel, read from simulated memory when the call gate returns to the harness, in
// the block format the test kernel writes on real firmware ("block NAME ADDRESS DUMPED SIZE", 32-byte hex
// lines, "end NAME"), so that one decoder reads both.
#pragma once

#include <cstdint>
#include <string>

namespace simfw {

// Blocks "bootargs" (4096 bytes), "devicetree", "memorymap" and, when there is one, "keystore"; a block whose
// range is not simulated memory becomes "skip NAME ADDRESS SIZE unmapped". Empty when the boot-arguments page
// itself is not in memory.
std::string HandOffBlocks(uint64_t boot_args);

// The firmware's side of the hand-off: whether SetVirtualAddressMap was called, and the runtime-services pointer
// and header CRC of the system table the boot arguments name (simfw's own when they name none in memory).
struct HandOffFirmwareState {
  bool virtual_address_map = false;
  uint64_t runtime_services = 0;
  bool system_table_crc_valid = false;
};
HandOffFirmwareState HandOffFirmware(uint64_t boot_args);

}  // namespace simfw
