#include "graphics/console_mode.h"

#include "boot/boot_globals.h"

namespace {
constinit EFI_CONSOLE_CONTROL_PROTOCOL *gConsoleControl = nullptr;
constinit EFI_CONSOLE_CONTROL_SCREEN_MODE gSavedMode = EfiConsoleControlScreenText;
}  // namespace

EFI_STATUS InitializeConsole() {
  EFI_STATUS status = gBoot.BootServices->LocateProtocol(&EFI_CONSOLE_CONTROL_PROTOCOL_GUID, nullptr,
                                                         reinterpret_cast<void **>(&gConsoleControl));
  if (EFI_ERROR(status) || !gConsoleControl) {
    gConsoleControl = nullptr;
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  return gConsoleControl->GetMode(gConsoleControl, &gSavedMode, nullptr, nullptr);
}

void RestoreConsoleMode() {
  if (gConsoleControl) gConsoleControl->SetMode(gConsoleControl, gSavedMode);
}

EFI_STATUS SetConsoleMode(EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  if (!gConsoleControl) return EFI_NOT_FOUND;
  return gConsoleControl->SetMode(gConsoleControl, mode);
}

bool ConsoleIsTextMode() {
  if (!gConsoleControl) return true;
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText;
  if (EFI_ERROR(gConsoleControl->GetMode(gConsoleControl, &mode, nullptr, nullptr))) return true;
  return mode == EfiConsoleControlScreenText;
}
