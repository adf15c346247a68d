// The protocols of the platform maker's firmware (and the framework's) that simfw offers the loader.
#pragma once

#include "common/console_control.h"

namespace simfw {

struct MakerProtocolsConfig {
  EFI_CONSOLE_CONTROL_SCREEN_MODE console_mode = EfiConsoleControlScreenGraphics;
};

// Installs them on fresh handles of the current machine; call after Reset().
void InstallMakerProtocols(const MakerProtocolsConfig &config = MakerProtocolsConfig());
// The console-control state, for tests that look at the mode the loader left.
ConsoleControlState &ConsoleControl();

}  // namespace simfw
