// ACPI records the loader and the simulated firmware read or build: the root pointer, the system description
// tables and the fixed tables. All are byte-packed, as they lie in memory.
#pragma once

#include "efi/types.h"

// Framework S3 variable "AcpiGlobalVariable": 8 bytes, the address of the firmware's ACPI variable record.
inline constexpr EFI_GUID EFI_ACPI_VARIABLE_GUID = {0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};

constexpr UINT32 AcpiSignature32(char a, char b, char c, char d) {
  return static_cast<UINT32>(static_cast<UINT8>(a)) | (static_cast<UINT32>(static_cast<UINT8>(b)) << 8) |
         (static_cast<UINT32>(static_cast<UINT8>(c)) << 16) | (static_cast<UINT32>(static_cast<UINT8>(d)) << 24);
}

constexpr UINT64 ACPI_RSDP_SIGNATURE = 0x2052545020445352ull;  // "RSD PTR "
constexpr UINT32 ACPI_RSDT_SIGNATURE = AcpiSignature32('R', 'S', 'D', 'T');
constexpr UINT32 ACPI_XSDT_SIGNATURE = AcpiSignature32('X', 'S', 'D', 'T');
constexpr UINT32 ACPI_FADT_SIGNATURE = AcpiSignature32('F', 'A', 'C', 'P');
constexpr UINT32 ACPI_FACS_SIGNATURE = AcpiSignature32('F', 'A', 'C', 'S');
constexpr UINT32 ACPI_DSDT_SIGNATURE = AcpiSignature32('D', 'S', 'D', 'T');
constexpr UINT32 ACPI_MCFG_SIGNATURE = AcpiSignature32('M', 'C', 'F', 'G');
constexpr UINT32 ACPI_APIC_SIGNATURE = AcpiSignature32('A', 'P', 'I', 'C');

#pragma pack(push, 1)

// Revision 0 ends after RsdtAddress; its checksum covers those 20 bytes.
struct ACPI_RSDP_V1 {
  UINT64 Signature;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT8 Revision;
  UINT32 RsdtAddress;
};
static_assert(sizeof(ACPI_RSDP_V1) == 20);

// Revision 2 and later; ExtendedChecksum covers all Length bytes.
struct ACPI_RSDP {
  UINT64 Signature;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT8 Revision;
  UINT32 RsdtAddress;
  UINT32 Length;
  UINT64 XsdtAddress;
  UINT8 ExtendedChecksum;
  UINT8 Reserved[3];
};
static_assert(offsetof(ACPI_RSDP, RsdtAddress) == 16);
static_assert(offsetof(ACPI_RSDP, XsdtAddress) == 24);
static_assert(sizeof(ACPI_RSDP) == 36);

constexpr UINT8 ACPI_RSDP_REVISION_1_0 = 0;
constexpr UINT8 ACPI_RSDP_REVISION_2_0 = 2;

struct ACPI_SDT_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
static_assert(offsetof(ACPI_SDT_HEADER, Revision) == 8);
static_assert(offsetof(ACPI_SDT_HEADER, OemTableId) == 16);
static_assert(offsetof(ACPI_SDT_HEADER, OemRevision) == 24);
static_assert(sizeof(ACPI_SDT_HEADER) == 36);

// The RSDT holds (Length - 36) / 4 32-bit table addresses after its header, the XSDT (Length - 36) / 8 64-bit
// ones; the XSDT entries are not 8-byte aligned.
struct ACPI_RSDT {
  ACPI_SDT_HEADER Header;
};
struct ACPI_XSDT {
  ACPI_SDT_HEADER Header;
};
constexpr UINTN ACPI_SDT_ENTRIES_OFFSET = sizeof(ACPI_SDT_HEADER);

struct ACPI_GENERIC_ADDRESS {
  UINT8 AddressSpaceId;
  UINT8 RegisterBitWidth;
  UINT8 RegisterBitOffset;
  UINT8 AccessSize;
  UINT64 Address;
};
static_assert(sizeof(ACPI_GENERIC_ADDRESS) == 12);

constexpr UINT8 ACPI_ADDRESS_SPACE_SYSTEM_MEMORY = 0;
constexpr UINT8 ACPI_ADDRESS_SPACE_SYSTEM_IO = 1;
constexpr UINT8 ACPI_ADDRESS_SPACE_PCI_CONFIG = 2;

// The fixed ACPI description table ("FACP"). Older revisions are shorter: revision 1 ends at ResetReg (116),
// revision 3 and 4 at XGpe1Blk (244), 5 at SleepStatusReg (268). Read fields only below the table's Length.
struct ACPI_FADT {
  ACPI_SDT_HEADER Header;
  UINT32 FirmwareCtrl;  // 32-bit FACS address
  UINT32 Dsdt;
  UINT8 Reserved0;
  UINT8 PreferredPmProfile;
  UINT16 SciInt;
  UINT32 SmiCmd;
  UINT8 AcpiEnable;
  UINT8 AcpiDisable;
  UINT8 S4BiosReq;
  UINT8 PstateCnt;
  UINT32 Pm1aEvtBlk;
  UINT32 Pm1bEvtBlk;
  UINT32 Pm1aCntBlk;
  UINT32 Pm1bCntBlk;
  UINT32 Pm2CntBlk;
  UINT32 PmTmrBlk;  // I/O port of the power-management timer
  UINT32 Gpe0Blk;
  UINT32 Gpe1Blk;
  UINT8 Pm1EvtLen;
  UINT8 Pm1CntLen;
  UINT8 Pm2CntLen;
  UINT8 PmTmrLen;
  UINT8 Gpe0BlkLen;
  UINT8 Gpe1BlkLen;
  UINT8 Gpe1Base;
  UINT8 CstCnt;
  UINT16 PLvl2Lat;
  UINT16 PLvl3Lat;
  UINT16 FlushSize;
  UINT16 FlushStride;
  UINT8 DutyOffset;
  UINT8 DutyWidth;
  UINT8 DayAlrm;
  UINT8 MonAlrm;
  UINT8 Century;
  UINT16 IaPcBootArch;
  UINT8 Reserved1;
  UINT32 Flags;
  ACPI_GENERIC_ADDRESS ResetReg;
  UINT8 ResetValue;
  UINT16 ArmBootArch;
  UINT8 FadtMinorVersion;
  UINT64 XFirmwareCtrl;  // 64-bit FACS address
  UINT64 XDsdt;
  ACPI_GENERIC_ADDRESS XPm1aEvtBlk;
  ACPI_GENERIC_ADDRESS XPm1bEvtBlk;
  ACPI_GENERIC_ADDRESS XPm1aCntBlk;
  ACPI_GENERIC_ADDRESS XPm1bCntBlk;
  ACPI_GENERIC_ADDRESS XPm2CntBlk;
  ACPI_GENERIC_ADDRESS XPmTmrBlk;
  ACPI_GENERIC_ADDRESS XGpe0Blk;
  ACPI_GENERIC_ADDRESS XGpe1Blk;
  ACPI_GENERIC_ADDRESS SleepControlReg;
  ACPI_GENERIC_ADDRESS SleepStatusReg;
  UINT64 HypervisorVendorIdentity;
};
static_assert(offsetof(ACPI_FADT, FirmwareCtrl) == 36);
static_assert(offsetof(ACPI_FADT, Dsdt) == 40);
static_assert(offsetof(ACPI_FADT, PmTmrBlk) == 76);
static_assert(offsetof(ACPI_FADT, PmTmrLen) == 91);
static_assert(offsetof(ACPI_FADT, Flags) == 112);
static_assert(offsetof(ACPI_FADT, ResetReg) == 116);
static_assert(offsetof(ACPI_FADT, XFirmwareCtrl) == 132);
static_assert(offsetof(ACPI_FADT, XDsdt) == 140);
static_assert(offsetof(ACPI_FADT, XPmTmrBlk) == 208);
static_assert(offsetof(ACPI_FADT, XGpe1Blk) == 232);
static_assert(offsetof(ACPI_FADT, SleepStatusReg) == 256);
static_assert(sizeof(ACPI_FADT) == 276);

constexpr UINT32 ACPI_FADT_REVISION_1_LENGTH = 116;
constexpr UINT32 ACPI_FADT_REVISION_3_LENGTH = 244;
constexpr UINT32 ACPI_FADT_FLAG_TMR_VAL_EXT = 1u << 8;  // the PM timer counts 32 bits, not 24

// The firmware ACPI control structure. It has no checksum; HardwareSignature changes when the hardware
// configuration does, which is what a resume from hibernation checks.
struct ACPI_FACS {
  UINT32 Signature;
  UINT32 Length;
  UINT32 HardwareSignature;
  UINT32 FirmwareWakingVector;
  UINT32 GlobalLock;
  UINT32 Flags;
  UINT64 XFirmwareWakingVector;
  UINT8 Version;
  UINT8 Reserved0[3];
  UINT32 OspmFlags;
  UINT8 Reserved1[24];
};
static_assert(offsetof(ACPI_FACS, HardwareSignature) == 8);
static_assert(offsetof(ACPI_FACS, XFirmwareWakingVector) == 24);
static_assert(sizeof(ACPI_FACS) == 64);

// PCI express memory-mapped configuration: entries follow the table up to its Length.
struct ACPI_MCFG {
  ACPI_SDT_HEADER Header;
  UINT64 Reserved;
};
static_assert(sizeof(ACPI_MCFG) == 44);

struct ACPI_MCFG_ALLOCATION {
  UINT64 BaseAddress;
  UINT16 PciSegmentGroupNumber;
  UINT8 StartBusNumber;
  UINT8 EndBusNumber;
  UINT32 Reserved;
};
static_assert(offsetof(ACPI_MCFG_ALLOCATION, StartBusNumber) == 10);
static_assert(sizeof(ACPI_MCFG_ALLOCATION) == 16);

#pragma pack(pop)

// Checksummed ACPI structures sum to 0 modulo 256 over their length.
constexpr UINT8 AcpiChecksum(const UINT8 *bytes, UINTN length) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < length; i++) sum = static_cast<UINT8>(sum + bytes[i]);
  return sum;
}
