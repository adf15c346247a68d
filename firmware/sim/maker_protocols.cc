/*
 * Installs the console-control protocol on a fresh handle and keeps its state in one global that
 * ConsoleControl exposes.
 */
#include "sim/maker_protocols.h"

#include "sim/simfw.h"

namespace simfw {
namespace {
ConsoleControlState gConsoleControl;
}

void InstallMakerProtocols(const MakerProtocolsConfig &config) {
  EFI_HANDLE handle = nullptr;
  InstallConsoleControl(BootServices(), &gConsoleControl, config.console_mode, &handle);
}

ConsoleControlState &ConsoleControl() { return gConsoleControl; }

}  // namespace simfw
