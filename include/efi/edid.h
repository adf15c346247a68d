// The EDID discovered, active and override protocols of a graphics output.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID EFI_EDID_DISCOVERED_PROTOCOL_GUID = {0x1C0C34F6, 0xD380, 0x41FA, {0xA0, 0x49, 0x8A, 0xD0, 0x6C, 0x1A, 0x66, 0xAA}};
inline constexpr EFI_GUID EFI_EDID_ACTIVE_PROTOCOL_GUID = {0xBD8C1056, 0x9F36, 0x44EC, {0x92, 0xA8, 0xA6, 0x33, 0x7F, 0x81, 0x79, 0x86}};
inline constexpr EFI_GUID EFI_EDID_OVERRIDE_PROTOCOL_GUID = {0x48ECB431, 0xFB72, 0x45C0, {0xA9, 0x22, 0xF4, 0x58, 0xFE, 0x04, 0x0B, 0xD5}};

// Edid points to SizeOfEdid bytes (a multiple of 128); SizeOfEdid 0 means no EDID is known.
struct EFI_EDID_DISCOVERED_PROTOCOL {
  UINT32 SizeOfEdid;
  UINT8 *Edid;
};
static_assert(offsetof(EFI_EDID_DISCOVERED_PROTOCOL, Edid) == 8);
static_assert(sizeof(EFI_EDID_DISCOVERED_PROTOCOL) == 16);

struct EFI_EDID_ACTIVE_PROTOCOL {
  UINT32 SizeOfEdid;
  UINT8 *Edid;
};
static_assert(offsetof(EFI_EDID_ACTIVE_PROTOCOL, Edid) == 8);
static_assert(sizeof(EFI_EDID_ACTIVE_PROTOCOL) == 16);

constexpr UINT32 EFI_EDID_OVERRIDE_DONT_OVERRIDE = 0x01;
constexpr UINT32 EFI_EDID_OVERRIDE_ENABLE_HOT_PLUG = 0x02;

struct EFI_EDID_OVERRIDE_PROTOCOL {
  EFI_STATUS(EFIAPI *GetEdid)(EFI_EDID_OVERRIDE_PROTOCOL *This, EFI_HANDLE *ChildHandle, UINT32 *Attributes, UINTN *EdidSize, UINT8 **Edid);
};
static_assert(sizeof(EFI_EDID_OVERRIDE_PROTOCOL) == 8);

// Fixed offsets inside the 128-byte base block.
constexpr UINTN EDID_BLOCK_SIZE = 128;
constexpr UINTN EDID_OFFSET_VENDOR = 8;         // 16-bit big-endian compressed manufacturer id
constexpr UINTN EDID_OFFSET_PRODUCT = 10;       // 16-bit little-endian product code
constexpr UINTN EDID_OFFSET_SERIAL = 12;        // 32-bit little-endian serial number
constexpr UINTN EDID_OFFSET_EXTENSIONS = 126;   // number of 128-byte extension blocks
