// simfw's ACPI tables: RSDP, XSDT and RSDT, FACP with the simulated processor's PM timer, FACS, a DSDT stub and
// MCFG, in the firmware's ACPI memory with correct checksums, published as configuration tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "efi/acpi_tables.h"
#include "efi/types.h"

namespace simfw {

struct AcpiTablesConfig {
  // 2: an RSDP 2.0 with XSDT and RSDT, published under both ACPI GUIDs. 0: a 20-byte RSDP with only the RSDT,
  // published under the ACPI 1.0 GUID. 1 is written as given (an RSDP that leads nowhere).
  uint8_t rsdp_revision = ACPI_RSDP_REVISION_2_0;
  bool facp = true;
  // 1 (116 bytes), 2 to 4 (244), 5 (268) or 6 and later (276).
  uint8_t facp_revision = 6;
  // The PM timer port in PM_TMR_BLK and X_PM_TMR_BLK; none: the simulated processor's. 0 leaves both empty.
  std::optional<uint16_t> pm_timer_port;
  // Which FACS and DSDT address fields the FACP fills (the 64-bit ones only from revision 2 on).
  bool facs_32bit = true, facs_64bit = true;
  bool dsdt_32bit = true, dsdt_64bit = true;
  uint32_t facs_hardware_signature = 0x1C0FFEE5;
  std::string dsdt_oem_table_id = "SIMFW";  // at most 8 characters, padded with blanks
  uint32_t dsdt_oem_revision = 0x00010002;
  bool mcfg = true;
  uint8_t mcfg_revision = 1;
  uint64_t mcfg_base = 0xE0000000;
  uint8_t mcfg_start_bus = 0, mcfg_end_bus = 0xFF;
};

// Where the tables were placed (null for those not built).
struct AcpiTables {
  ACPI_RSDP *Rsdp = nullptr;  // 20 bytes long for revision 0
  ACPI_XSDT *Xsdt = nullptr;
  ACPI_RSDT *Rsdt = nullptr;
  ACPI_FADT *Facp = nullptr;
  ACPI_FACS *Facs = nullptr;
  ACPI_SDT_HEADER *Dsdt = nullptr;
  ACPI_MCFG *Mcfg = nullptr;
};

// Builds the tables from simfw::FirmwareAllocate (FACS in ACPI NVS, the rest in ACPI reclaim memory, all below
// 4 GiB) and installs the RSDP with InstallConfigurationTable. Call after Reset(). EFI_OUT_OF_RESOURCES when the
// firmware's ACPI areas are full; EFI_INVALID_PARAMETER for an OEM table id longer than 8 characters.
EFI_STATUS InstallAcpiTables(const AcpiTablesConfig &config = AcpiTablesConfig(), AcpiTables *out = nullptr);

// True when the bytes of a checksummed table (its Length) sum to zero.
bool AcpiTableChecksumValid(const ACPI_SDT_HEADER *table);

}  // namespace simfw
