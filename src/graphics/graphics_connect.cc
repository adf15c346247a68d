#include "graphics/graphics_connect.h"

#include "diag/performance_records.h"
#include "lib/firmware_services.h"
#include "platform/console_connect.h"
#include "platform/graphics_config.h"

namespace {

struct Connections {
  bool ConnectLocated, ConfigLocated;
  ORVEL_CONSOLE_CONNECT_PROTOCOL *Connect;
  ORVEL_GRAPHICS_CONFIG_PROTOCOL *Config;
  bool AllDone, DisplayDone;
  UINT32 RestoreStatus;
};
constinit Connections gConnections = {};

template <typename T>
T *LocateOnce(const EFI_GUID *guid, bool *located, T **cached) {
  if (!*located) {
    *located = true;
    void *interface = nullptr;
    if (EFI_ERROR(gFirmware.BootServices->LocateProtocol(guid, nullptr, &interface))) interface = nullptr;
    *cached = static_cast<T *>(interface);
  }
  return *cached;
}

}  // namespace

void ConnectGraphics(bool connect_all, bool connect_display) {
  ORVEL_CONSOLE_CONNECT_PROTOCOL *connect =
      LocateOnce(&gOrvelConsoleConnectProtocolGuid, &gConnections.ConnectLocated, &gConnections.Connect);
  if (connect) {
    if (connect_all && !gConnections.AllDone) {
      gConnections.AllDone = true;
      PerfMark("Start ConnectAll");
      connect->ConnectAll();
      PerfMark("End ConnectAll");
    }
    if (connect_display && !gConnections.DisplayDone) {
      gConnections.DisplayDone = true;
      PerfMark("Start ConnectDisplay");
      connect->ConnectDisplay();
      PerfMark("End ConnectDisplay");
    }
  }
  ORVEL_GRAPHICS_CONFIG_PROTOCOL *config =
      LocateOnce(&gOrvelGraphicsConfigProtocolGuid, &gConnections.ConfigLocated, &gConnections.Config);
  if (config && connect_all && connect_display)
    config->SetGamma(config, kGraphicsConfigGamma, 0, nullptr, nullptr, nullptr);

  INT64 saved = 0;
  UINTN size = sizeof(saved);
  if (!EFI_ERROR(gFirmware.RuntimeServices->GetVariable(u"gfx-saved-config-restore-status", &kOrvelFirmwareVariableGuid,
                                                    nullptr, &size, &saved)) &&
      size == sizeof(saved)) {
    UINT32 status = static_cast<UINT32>(saved);
    if (saved < 0) status |= 0x80000000u;
    gConnections.RestoreStatus = status;
  }
}

UINT32 GraphicsRestoreStatus() { return gConnections.RestoreStatus; }
void ForgetGraphicsConnections() { gConnections = {}; }
