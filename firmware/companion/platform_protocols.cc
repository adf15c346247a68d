/*
 * Installs console control from static state, passing a null handle and graphics as the screen
 * mode.
 */
#include "common/console_control.h"
#include "companion/boot_target.h"

namespace {
ConsoleControlState gConsoleControl;
}

EFI_STATUS CompanionInstallPlatformProtocols(EFI_SYSTEM_TABLE *st) {
  EFI_HANDLE handle = nullptr;
  return InstallConsoleControl(st->BootServices, &gConsoleControl, EfiConsoleControlScreenGraphics, &handle);
}
