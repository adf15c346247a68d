#include "sim/handoff_dump.h"

#include <cstdio>
#include <cstring>

#include "efi/system_table.h"
#include "sim/crc32.h"
#include "sim/simfw.h"

namespace simfw {

namespace {

// Offsets in the boot-arguments page, as the kernel reads them.
constexpr uint64_t kBootArgsSize = 4096;
constexpr size_t kMemoryMapAt = 1032, kMemoryMapSizeAt = 1036;
constexpr size_t kDeviceTreeAt = 1072, kDeviceTreeLengthAt = 1076;
constexpr size_t kSystemTableAt = 1104;
constexpr size_t kPerformanceAt = 1112, kPerformanceSizeAt = 1116;
constexpr size_t kKeyStoreAt = 1120, kKeyStoreSizeAt = 1124;
constexpr size_t kBytesPerLine = 32;

// The caller must have checked the page with InArena; memcpy lets the offset have any alignment.
uint32_t Word(uint64_t boot_args, size_t offset) {
  uint32_t value;
  memcpy(&value, reinterpret_cast<const uint8_t *>(boot_args) + offset, sizeof value);
  return value;
}

std::string Hex(uint64_t value, int digits) {
  char text[20];
  snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

void Block(std::string *out, const char *name, uint64_t address, uint64_t size) {
  if (!address || !size || !InArena(address, size)) {
    *out += std::string("skip ") + name + " " + Hex(address, 8) + " " + Hex(size, 8) + " unmapped\n";
    return;
  }
  *out += std::string("block ") + name + " " + Hex(address, 8) + " " + Hex(size, 8) + " " + Hex(size, 8) + "\n";
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(address);
  // A size of 70 gives lines at 0, 32 and 64, the last with 6 bytes as 12 digits.
  for (uint64_t at = 0; at < size; at += kBytesPerLine) {
    *out += Hex(at, 8) + " ";
    for (uint64_t i = at; i < size && i < at + kBytesPerLine; i++) *out += Hex(bytes[i], 2);
    *out += "\n";
  }
  *out += std::string("end ") + name + "\n";
}

}  // namespace

std::string HandOffBlocks(uint64_t boot_args) {
  if (!boot_args || !InArena(boot_args, kBootArgsSize)) return "";
  std::string out;
  Block(&out, "bootargs", boot_args, kBootArgsSize);
  Block(&out, "devicetree", Word(boot_args, kDeviceTreeAt), Word(boot_args, kDeviceTreeLengthAt));
  Block(&out, "memorymap", Word(boot_args, kMemoryMapAt), Word(boot_args, kMemoryMapSizeAt));
  if (Word(boot_args, kKeyStoreAt)) Block(&out, "keystore", Word(boot_args, kKeyStoreAt), Word(boot_args, kKeyStoreSizeAt));
  if (Word(boot_args, kPerformanceAt))
    Block(&out, "performance", Word(boot_args, kPerformanceAt), Word(boot_args, kPerformanceSizeAt));
  return out;
}

HandOffFirmwareState HandOffFirmware(uint64_t boot_args) {
  HandOffFirmwareState state;
  state.virtual_address_map = VirtualAddressMapSet();
  EFI_SYSTEM_TABLE *st = SystemTable();
  if (boot_args && InArena(boot_args, kBootArgsSize)) {
    uint64_t named = Word(boot_args, kSystemTableAt);
    if (named && InArena(named, sizeof(EFI_SYSTEM_TABLE))) st = reinterpret_cast<EFI_SYSTEM_TABLE *>(named);
  }
  state.runtime_services = reinterpret_cast<uintptr_t>(st->RuntimeServices);
  EFI_TABLE_HEADER header = st->Hdr;
  // The lower bound keeps the CRC field inside the copy and the upper bound keeps the copy inside
  // the structure; outside them the CRC is reported as not valid.
  if (header.HeaderSize >= sizeof header && header.HeaderSize <= sizeof(EFI_SYSTEM_TABLE)) {
    std::string copy(reinterpret_cast<const char *>(st), header.HeaderSize);
    // The CRC is defined with its own field as zero, so the field is cleared in a copy and the
    // table stays as it was.
    memset(&copy[offsetof(EFI_TABLE_HEADER, CRC32)], 0, sizeof header.CRC32);
    state.system_table_crc_valid = Crc32(copy.data(), copy.size()) == header.CRC32;
  }
  return state;
}

}  // namespace simfw
