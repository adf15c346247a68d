// simfw's SMBIOS: a structure table with BIOS (0), system (1), baseboard (2), memory devices (17) and the end
// marker (127), described by a 2.x ("_SM_") and a 3.0 ("_SM3_") entry point, both published as configuration
// tables, in firmware memory below 4 GiB with valid checksums.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi/smbios_tables.h"
#include "efi/types.h"

namespace simfw {

struct SmbiosMemoryDeviceConfig {
  uint16_t size = 0x2000;       // the 16-bit size field: MiB, or KiB with bit 15; 0xFFFF unknown
  uint32_t extended_size = 0;   // MiB, used by readers when size is 0x7FFF
  uint8_t length = 40;          // formatted length (at least 28 for readers that take the size)
  std::string locator = "DIMM0";
};

struct SmbiosTablesConfig {
  bool entry_point_2x = true;
  bool entry_point_3 = true;
  std::string bios_vendor = "Velmar simfw";
  std::string bios_version = "1.0";
  bool system = true;
  uint8_t system_length = 27;
  std::string system_manufacturer = "Velmar";
  std::string system_product = "Simulated Machine";
  EFI_GUID system_uuid = {0x5A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
  bool baseboard = true;
  uint8_t baseboard_length = 17;  // 15 plus one contained-object handle
  std::string board_id = "SIM-Board-1";  // the product string
  uint8_t board_id_index = 2;            // the product field's string number (0: none)
  std::vector<SmbiosMemoryDeviceConfig> memory = {{}, {}};  // two 8 GiB devices
  // Raw structures (formatted area and string set each) placed before the end marker, for malformed input.
  std::vector<std::vector<uint8_t>> extra_structures;
  // Bytes of the structure table the 2.x entry point's length leaves out (a cut table).
  uint16_t cut_table_by = 0;
};

struct SmbiosTables {
  SMBIOS_ENTRY_POINT *EntryPoint = nullptr;
  SMBIOS3_ENTRY_POINT *EntryPoint3 = nullptr;
  uint8_t *Table = nullptr;
  size_t TableLength = 0;
};

// Builds the table from the firmware's reserved memory and installs the entry points with
// InstallConfigurationTable. Call after Reset(). EFI_OUT_OF_RESOURCES when the firmware memory is full;
// EFI_INVALID_PARAMETER for a string with a NUL in it, an empty string where a number refers to it, or a
// formatted length too short for the structure's header.
EFI_STATUS InstallSmbiosTables(const SmbiosTablesConfig &config = SmbiosTablesConfig(), SmbiosTables *out = nullptr);

// A structure as bytes: the formatted area (type, length, handle filled in; `fields` after the header) and
// the string set.
std::vector<uint8_t> SmbiosStructureBytes(uint8_t type, uint16_t handle, const std::vector<uint8_t> &fields,
                                          const std::vector<std::string> &strings);

}  // namespace simfw
