#include "common/console_control.h"

namespace {

ConsoleControlState *StateOf(EFI_CONSOLE_CONTROL_PROTOCOL *protocol) {
  return reinterpret_cast<ConsoleControlState *>(protocol);
}

EFI_STATUS EFIAPI GetMode(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                          BOOLEAN *gop_uga_exists, BOOLEAN *std_in_locked) {
  if (!self || !mode) return EFI_INVALID_PARAMETER;
  *mode = StateOf(self)->Mode;
  if (gop_uga_exists) *gop_uga_exists = true;
  if (std_in_locked) *std_in_locked = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  if (!self || mode >= EfiConsoleControlScreenMaxValue) return EFI_INVALID_PARAMETER;
  StateOf(self)->Mode = mode;
  StateOf(self)->SetModeCalls++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LockStdIn(EFI_CONSOLE_CONTROL_PROTOCOL *, CHAR16 *) { return EFI_UNSUPPORTED; }

}  // namespace

EFI_STATUS InstallConsoleControl(EFI_BOOT_SERVICES *bs, ConsoleControlState *state,
                                 EFI_CONSOLE_CONTROL_SCREEN_MODE initial_mode, EFI_HANDLE *handle) {
  if (!bs || !state || !handle) return EFI_INVALID_PARAMETER;
  state->Protocol.GetMode = GetMode;
  state->Protocol.SetMode = SetMode;
  state->Protocol.LockStdIn = LockStdIn;
  state->Mode = initial_mode;
  state->SetModeCalls = 0;
  *handle = nullptr;
  return bs->InstallProtocolInterface(handle, &EFI_CONSOLE_CONTROL_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &state->Protocol);
}
