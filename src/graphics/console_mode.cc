#include "graphics/console_mode.h"

#include "lib/firmware_services.h"

namespace {
constinit EFI_CONSOLE_CONTROL_PROTOCOL *gConsoleControl = nullptr;
constinit EFI_CONSOLE_CONTROL_SCREEN_MODE gSavedMode = EfiConsoleControlScreenText;
}  // namespace

UINT32 ConsoleModeOf(EFI_CONSOLE_CONTROL_SCREEN_MODE screen_mode) {
  return screen_mode == EfiConsoleControlScreenGraphics ? kConsoleModeGraphics : kConsoleModeText;
}

EFI_CONSOLE_CONTROL_SCREEN_MODE ScreenModeOf(UINT32 console_mode) {
  return console_mode == kConsoleModeGraphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText;
}

EFI_STATUS InitializeConsole() {
  gConsoleControl = nullptr;
  EFI_STATUS status = gFirmware.BootServices->LocateProtocol(&EFI_CONSOLE_CONTROL_PROTOCOL_GUID, nullptr,
                                                         reinterpret_cast<void **>(&gConsoleControl));
  if (EFI_ERROR(status) || !gConsoleControl) {
    gConsoleControl = nullptr;
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  return gConsoleControl->GetMode(gConsoleControl, &gSavedMode, nullptr, nullptr);
}

void RestoreConsoleMode() { SetConsoleMode(gSavedMode); }

EFI_STATUS SetConsoleMode(EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  if (!gConsoleControl) return EFI_NOT_FOUND;
  EFI_CONSOLE_CONTROL_SCREEN_MODE current = EfiConsoleControlScreenMaxValue;
  // Compared after mapping, so two protocol modes that both count as text need no switch. If the
  // current mode cannot be read, the switch is tried anyway.
  if (!EFI_ERROR(gConsoleControl->GetMode(gConsoleControl, &current, nullptr, nullptr)) &&
      ConsoleModeOf(current) == ConsoleModeOf(mode))
    return EFI_SUCCESS;
  return gConsoleControl->SetMode(gConsoleControl, mode);
}

UINT32 IsGraphicsMode() {
  if (!gConsoleControl) return kConsoleModeText;
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText;
  // A mode that cannot be read counts as text, which keeps the boot screen from drawing.
  if (EFI_ERROR(gConsoleControl->GetMode(gConsoleControl, &mode, nullptr, nullptr))) return kConsoleModeText;
  return ConsoleModeOf(mode);
}

bool ConsoleIsTextMode() { return IsGraphicsMode() == kConsoleModeText; }
