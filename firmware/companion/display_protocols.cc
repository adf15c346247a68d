#include "companion/display_protocols.h"

#include "lib/console.h"
#include "platform/console_connect.h"
#include "platform/graphics_config.h"

namespace {


// The first, middle and last entry of each table tell a reader of the log which curve was set.
EFI_STATUS EFIAPI SetGamma(ORVEL_GRAPHICS_CONFIG_PROTOCOL *, UINT32 request, UINT32 entries, const UINT16 *first,
                           const UINT16 *second, const UINT16 *third) {
  if (request != kGraphicsConfigGamma) return EFI_UNSUPPORTED;
  if (entries == 0) {
    ConsolePrint("companion: gamma restored to the display's own\n");
    return EFI_SUCCESS;
  }
  if (!first || !second || !third) return EFI_INVALID_PARAMETER;
  const UINT32 mid = entries / 2, last = entries - 1;
  ConsolePrint("companion: gamma set, %u entries, %04x %04x %04x / %04x %04x %04x / %04x %04x %04x\n", entries,
               first[0], first[mid], first[last], second[0], second[mid], second[last], third[0], third[mid],
               third[last]);
  return EFI_SUCCESS;
}

// Standard firmware has connected every driver before its boot manager starts us, so there is nothing left to
// connect; connecting again would start a second driver on devices the loader already reads (the pointer among
// them). The request is only recorded.
EFI_STATUS ConnectEverything(const CHAR8 *what) {
  ConsolePrint("companion: %s already connected\n", what);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConnectDisplay() { return ConnectEverything("display"); }
EFI_STATUS EFIAPI ConnectAll() { return ConnectEverything("all drivers"); }

ORVEL_GRAPHICS_CONFIG_PROTOCOL gGraphicsConfig = {1, SetGamma};
ORVEL_CONSOLE_CONNECT_PROTOCOL gConsoleConnect = {1, ConnectDisplay, OrvelUnusedService, ConnectAll};

}  // namespace

EFI_STATUS InstallDisplayProtocols(EFI_BOOT_SERVICES *bs) {
  if (!bs) return EFI_INVALID_PARAMETER;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->InstallProtocolInterface(&handle, &gOrvelGraphicsConfigProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &gGraphicsConfig);
  if (EFI_ERROR(status)) return status;
  handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &gOrvelConsoleConnectProtocolGuid,
                                      EFI_NATIVE_INTERFACE, &gConsoleConnect);
}
