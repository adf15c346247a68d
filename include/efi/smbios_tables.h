// SMBIOS entry points and the structures commonly read. Strings are referenced by a 1-based index into the
// NUL-terminated string set that follows each structure's formatted area; the set ends with a second NUL.
#pragma once

#include "efi/types.h"

#pragma pack(push, 1)

// The 2.x entry point, anchor "_SM_" and intermediate anchor "_DMI_".
struct SMBIOS_ENTRY_POINT {
  UINT8 AnchorString[4];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT16 MaxStructureSize;
  UINT8 EntryPointRevision;
  UINT8 FormattedArea[5];
  UINT8 IntermediateAnchorString[5];
  UINT8 IntermediateChecksum;
  UINT16 TableLength;
  UINT32 TableAddress;
  UINT16 NumberOfSmbiosStructures;
  UINT8 SmbiosBcdRevision;
};
static_assert(offsetof(SMBIOS_ENTRY_POINT, IntermediateAnchorString) == 16);
static_assert(offsetof(SMBIOS_ENTRY_POINT, TableLength) == 22);
static_assert(offsetof(SMBIOS_ENTRY_POINT, TableAddress) == 24);
static_assert(sizeof(SMBIOS_ENTRY_POINT) == 31);

// The 3.0 entry point, anchor "_SM3_"; the table is bounded by TableMaximumSize, not by a count.
struct SMBIOS3_ENTRY_POINT {
  UINT8 AnchorString[5];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision;
  UINT8 Reserved;
  UINT32 TableMaximumSize;
  UINT64 TableAddress;
};
static_assert(offsetof(SMBIOS3_ENTRY_POINT, TableMaximumSize) == 12);
static_assert(offsetof(SMBIOS3_ENTRY_POINT, TableAddress) == 16);
static_assert(sizeof(SMBIOS3_ENTRY_POINT) == 24);

typedef UINT8 SMBIOS_STRING;  // 1-based string index, 0 for none

struct SMBIOS_STRUCTURE {
  UINT8 Type;
  UINT8 Length;  // of the formatted area, header included
  UINT16 Handle;
};
static_assert(sizeof(SMBIOS_STRUCTURE) == 4);

constexpr UINT8 SMBIOS_TYPE_BIOS_INFORMATION = 0;
constexpr UINT8 SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
constexpr UINT8 SMBIOS_TYPE_BASEBOARD_INFORMATION = 2;
constexpr UINT8 SMBIOS_TYPE_SYSTEM_ENCLOSURE = 3;
constexpr UINT8 SMBIOS_TYPE_PROCESSOR_INFORMATION = 4;
constexpr UINT8 SMBIOS_TYPE_PHYSICAL_MEMORY_ARRAY = 16;
constexpr UINT8 SMBIOS_TYPE_MEMORY_DEVICE = 17;
constexpr UINT8 SMBIOS_TYPE_END_OF_TABLE = 127;

struct SMBIOS_TABLE_TYPE0 {
  SMBIOS_STRUCTURE Hdr;
  SMBIOS_STRING Vendor;
  SMBIOS_STRING BiosVersion;
  UINT16 BiosSegment;
  SMBIOS_STRING BiosReleaseDate;
  UINT8 BiosSize;
  UINT64 BiosCharacteristics;
  UINT8 BiosCharacteristicsExtensionBytes[2];
  UINT8 SystemBiosMajorRelease;
  UINT8 SystemBiosMinorRelease;
  UINT8 EmbeddedControllerFirmwareMajorRelease;
  UINT8 EmbeddedControllerFirmwareMinorRelease;
  UINT16 ExtendedBiosSize;
};
static_assert(offsetof(SMBIOS_TABLE_TYPE0, BiosCharacteristics) == 10);
static_assert(sizeof(SMBIOS_TABLE_TYPE0) == 26);

struct SMBIOS_TABLE_TYPE1 {
  SMBIOS_STRUCTURE Hdr;
  SMBIOS_STRING Manufacturer;
  SMBIOS_STRING ProductName;
  SMBIOS_STRING Version;
  SMBIOS_STRING SerialNumber;
  EFI_GUID Uuid;  // first three fields little-endian, as a GUID
  UINT8 WakeUpType;
  SMBIOS_STRING SKUNumber;
  SMBIOS_STRING Family;
};
static_assert(offsetof(SMBIOS_TABLE_TYPE1, Uuid) == 8);
static_assert(sizeof(SMBIOS_TABLE_TYPE1) == 27);

struct SMBIOS_TABLE_TYPE2 {
  SMBIOS_STRUCTURE Hdr;
  SMBIOS_STRING Manufacturer;
  SMBIOS_STRING ProductName;
  SMBIOS_STRING Version;
  SMBIOS_STRING SerialNumber;
  SMBIOS_STRING AssetTag;
  UINT8 FeatureFlag;
  SMBIOS_STRING LocationInChassis;
  UINT16 ChassisHandle;
  UINT8 BoardType;
  UINT8 NumberOfContainedObjectHandles;
  // Followed by NumberOfContainedObjectHandles 16-bit handles.
};
static_assert(offsetof(SMBIOS_TABLE_TYPE2, ProductName) == 5);
static_assert(offsetof(SMBIOS_TABLE_TYPE2, ChassisHandle) == 11);
static_assert(sizeof(SMBIOS_TABLE_TYPE2) == 15);

struct SMBIOS_TABLE_TYPE17 {
  SMBIOS_STRUCTURE Hdr;
  UINT16 MemoryArrayHandle;
  UINT16 MemoryErrorInformationHandle;
  UINT16 TotalWidth;
  UINT16 DataWidth;
  UINT16 Size;  // 0xFFFF unknown, 0x7FFF see ExtendedSize; bit 15 set counts KiB, else MiB
  UINT8 FormFactor;
  UINT8 DeviceSet;
  SMBIOS_STRING DeviceLocator;
  SMBIOS_STRING BankLocator;
  UINT8 MemoryType;
  UINT16 TypeDetail;
  UINT16 Speed;
  SMBIOS_STRING Manufacturer;
  SMBIOS_STRING SerialNumber;
  SMBIOS_STRING AssetTag;
  SMBIOS_STRING PartNumber;
  UINT8 Attributes;
  UINT32 ExtendedSize;  // MiB, when Size is 0x7FFF
  UINT16 ConfiguredMemoryClockSpeed;
  UINT16 MinimumVoltage;
  UINT16 MaximumVoltage;
  UINT16 ConfiguredVoltage;
};
static_assert(offsetof(SMBIOS_TABLE_TYPE17, Size) == 12);
static_assert(offsetof(SMBIOS_TABLE_TYPE17, Speed) == 21);
static_assert(offsetof(SMBIOS_TABLE_TYPE17, ExtendedSize) == 28);
static_assert(sizeof(SMBIOS_TABLE_TYPE17) == 40);

#pragma pack(pop)

constexpr UINT16 SMBIOS_MEMORY_SIZE_UNKNOWN = 0xFFFF;
constexpr UINT16 SMBIOS_MEMORY_SIZE_EXTENDED = 0x7FFF;
constexpr UINT16 SMBIOS_MEMORY_SIZE_KIB = 0x8000;
