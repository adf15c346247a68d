// Console connect: lets the loader ask the firmware to connect drivers it skipped for a fast start.
#pragma once

#include "platform/settings.h"
#include "platform/unused_service.h"

inline constexpr EFI_GUID gOrvelConsoleConnectProtocolGuid = kOrvelConsoleConnectProtocolGuid;

struct ORVEL_CONSOLE_CONNECT_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *ConnectDisplay)();
  ORVEL_UNUSED_SERVICE Unused2;
  EFI_STATUS(EFIAPI *ConnectAll)();
};
static_assert(offsetof(ORVEL_CONSOLE_CONNECT_PROTOCOL, ConnectDisplay) == 8);
static_assert(offsetof(ORVEL_CONSOLE_CONNECT_PROTOCOL, ConnectAll) == 24);
static_assert(sizeof(ORVEL_CONSOLE_CONNECT_PROTOCOL) == 32);
