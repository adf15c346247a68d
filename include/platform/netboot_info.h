// Network-boot information: the DHCP and boot-server replies the firmware received, installed on the
// network boot device.
#pragma once

#include "platform/settings.h"

inline constexpr EFI_GUID gOrvelNetBootInfoProtocolGuid = kOrvelNetBootInfoProtocolGuid;

// Both services: Size in, the capacity of Buffer; out, the reply's size. A size of 0 asks for the size
// (EFI_BUFFER_TOO_SMALL); EFI_NOT_FOUND when there was no such reply.
struct ORVEL_NETBOOT_INFO_PROTOCOL {
  EFI_STATUS(EFIAPI *GetDhcpResponse)(ORVEL_NETBOOT_INFO_PROTOCOL *This, UINTN *Size, VOID *Buffer);
  EFI_STATUS(EFIAPI *GetBsdpResponse)(ORVEL_NETBOOT_INFO_PROTOCOL *This, UINTN *Size, VOID *Buffer);
};
static_assert(offsetof(ORVEL_NETBOOT_INFO_PROTOCOL, GetBsdpResponse) == 8);
static_assert(sizeof(ORVEL_NETBOOT_INFO_PROTOCOL) == 16);
