/*
 * Replaces four functions of the system table's console output so that text follows the console
 * control mode. RouteTextToSerialInGraphicsMode finds a serial terminal, saves the original
 * functions in gRouting and then puts the wrappers in their place. Each wrapper checks the mode
 * when called, so a mode switch takes effect with the next call.
 */
#include "companion/text_routing.h"

#include "efi/device_path.h"
#include "efi/simple_text_out.h"
#include "lib/device_path_utils.h"

namespace {

struct TextRouting {
  // Kept as a pointer to see later mode changes, so the state must live as long as the wrappers.
  const ConsoleControlState *Console;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Serial;
  // The splitter's own services, called in text mode.
  decltype(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::OutputString) OutputString;
  decltype(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::ClearScreen) ClearScreen;
  decltype(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::SetCursorPosition) SetCursorPosition;
  decltype(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::EnableCursor) EnableCursor;
};

TextRouting gRouting;

bool Graphics() { return gRouting.Console->Mode == EfiConsoleControlScreenGraphics; }

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
  // The terminal must receive its own protocol pointer; `self` belongs to the splitter.
  if (Graphics()) return gRouting.Serial->OutputString(gRouting.Serial, text);
  return gRouting.OutputString(self, text);
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) {
  if (Graphics()) return gRouting.Serial->ClearScreen(gRouting.Serial);
  return gRouting.ClearScreen(self);
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row) {
  if (Graphics()) return gRouting.Serial->SetCursorPosition(gRouting.Serial, column, row);
  return gRouting.SetCursorPosition(self, column, row);
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible) {
  if (Graphics()) return EFI_SUCCESS;  // a cursor drawn on the pictures is what is avoided here
  return gRouting.EnableCursor(self, visible);
}

// The text output of the terminal on a serial port: its handle's device path holds a UART node.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *FindSerialTerminal(EFI_BOOT_SERVICES *bs) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles)))
    return nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *found = nullptr;
  for (UINTN i = 0; i < count && !found; i++) {
    EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&path))))
      continue;
    // The whole path is searched because a terminal's path continues after the UART node.
    for (const EFI_DEVICE_PATH_PROTOCOL *node = path; node && !IsEndOfDevicePath(node); node = NextDevicePathNode(node)) {
      if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_UART_DP) {
        bs->HandleProtocol(handles[i], &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, reinterpret_cast<void **>(&found));
        break;
      }
    }
  }
  bs->FreePool(handles);
  return found;
}

}  // namespace

EFI_STATUS RouteTextToSerialInGraphicsMode(EFI_SYSTEM_TABLE *st, const ConsoleControlState *console) {
  if (!st || !st->ConOut || !console) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *serial = FindSerialTerminal(st->BootServices);
  // If the console were itself the serial terminal, the wrapper installed on it would call itself
  // without end in graphics mode.
  if (!serial || serial == st->ConOut) return EFI_NOT_FOUND;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = st->ConOut;
  // The originals must be saved before they are replaced. This has to run just once per console: a
  // second pass would save the wrappers as the originals, and text mode would then recurse.
  gRouting = {console, serial, out->OutputString, out->ClearScreen, out->SetCursorPosition, out->EnableCursor};
  out->OutputString = OutputString;
  out->ClearScreen = ClearScreen;
  out->SetCursorPosition = SetCursorPosition;
  out->EnableCursor = EnableCursor;
  return EFI_SUCCESS;
}
