// SMC I/O: reads and writes keys of the system management controller.
#pragma once

#include "platform/settings.h"

inline constexpr EFI_GUID gOrvelSmcIoProtocolGuid = kOrvelSmcIoProtocolGuid;

// A key is four characters, the first in the high byte: SmcKey("HBKP") == 0x48424B50.
typedef UINT32 SMC_KEY;
constexpr SMC_KEY SmcKey(const char (&name)[5]) {
  return (static_cast<UINT32>(static_cast<UINT8>(name[0])) << 24) | (static_cast<UINT32>(static_cast<UINT8>(name[1])) << 16) |
         (static_cast<UINT32>(static_cast<UINT8>(name[2])) << 8) | static_cast<UINT32>(static_cast<UINT8>(name[3]));
}
constexpr char SmcKeyChar(SMC_KEY key, UINTN index) { return static_cast<char>(key >> (24 - 8 * index)); }

struct ORVEL_SMC_IO_PROTOCOL {
  UINT64 Revision;
  // EFI_NOT_FOUND for an unknown key; EFI_BUFFER_TOO_SMALL when Size is below the key's size.
  EFI_STATUS(EFIAPI *SmcReadValue)(SMC_KEY Key, UINT32 Size, VOID *Buffer);
  EFI_STATUS(EFIAPI *SmcWriteValue)(SMC_KEY Key, UINT32 Size, const VOID *Buffer);
};
static_assert(offsetof(ORVEL_SMC_IO_PROTOCOL, SmcReadValue) == 8);
static_assert(sizeof(ORVEL_SMC_IO_PROTOCOL) == 24);
