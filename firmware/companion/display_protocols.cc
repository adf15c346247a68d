#include "companion/display_protocols.h"

#include "companion/display_edid.h"
#include "companion/gamma_screen.h"
#include "efi/simple_text_in.h"
#include "lib/console.h"
#include "platform/console_connect.h"
#include "platform/graphics_config.h"

namespace {

constexpr UINTN kMaxGammaHolds = 8;
constexpr UINTN kHoldPollMicroseconds = 10 * 1000;

struct GammaCalls {
  UINT32 Count;  // calls so far, counting from 1
  UINT32 Holds[kMaxGammaHolds];
  UINTN HoldCount;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Input;
  EFI_BOOT_SERVICES *Bs;
};
constinit GammaCalls gCalls = {};

// A call the description names waits, with the screen showing its tables, until a key is pressed: the harness
// takes its screenshots of a fade step there, however slow the host. The key is read here, so the loader
// never sees it; nothing of the loader runs meanwhile.
void HoldIfAsked(UINT32 call) {
  bool held = false;
  for (UINTN i = 0; i < gCalls.HoldCount; i++) held = held || gCalls.Holds[i] == call;
  if (!held || !gCalls.Input) return;
  ConsolePrint("companion: gamma %d held until a key is pressed\n", call);
  // Above the loader's timer notifications, one of which polls the keyboard and would take the key; the
  // keyboard driver reads the hardware at TPL_NOTIFY, so strokes still arrive.
  const EFI_TPL old = gCalls.Bs->RaiseTPL(TPL_HIGH_LEVEL);
  gCalls.Bs->RestoreTPL(old);
  if (old < TPL_CALLBACK) gCalls.Bs->RaiseTPL(TPL_CALLBACK);  // a caller above it is left where it is
  EFI_KEY_DATA key;
  while (EFI_ERROR(gCalls.Input->ReadKeyStrokeEx(gCalls.Input, &key))) gCalls.Bs->Stall(kHoldPollMicroseconds);
  if (old < TPL_CALLBACK) gCalls.Bs->RestoreTPL(old);
  ConsolePrint("companion: gamma %d released\n", call);
}

// The tables reach the screen through the gamma screen; the first, middle and last entry of each tell a reader
// of the log which curve was set.
EFI_STATUS EFIAPI SetGamma(ORVEL_GRAPHICS_CONFIG_PROTOCOL *, UINT32 request, UINT32 entries, const UINT16 *first,
                           const UINT16 *second, const UINT16 *third) {
  if (request != kGraphicsConfigGamma) return EFI_UNSUPPORTED;
  if (entries && (entries < 2 || !first || !second || !third)) return EFI_INVALID_PARAMETER;
  const UINT32 call = ++gCalls.Count;
  EFI_STATUS status = GammaScreenSetTables(entries, first, second, third);
  if (status == EFI_NOT_READY) status = EFI_SUCCESS;  // no display to map: as a display would, it is accepted
  if (entries == 0) {
    ConsolePrint("companion: gamma %d restored to the display's own\n", call);
  } else {
    const UINT32 mid = entries / 2, last = entries - 1;
    ConsolePrint("companion: gamma %d set, %d entries, %04x %04x %04x / %04x %04x %04x / %04x %04x %04x%s\n", call,
                 entries, first[0], first[mid], first[last], second[0], second[mid], second[last], third[0],
                 third[mid], third[last], EFI_ERROR(status) ? ", not shown" : "");
  }
  HoldIfAsked(call);
  return status;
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

EFI_STATUS InstallDisplayProtocols(EFI_SYSTEM_TABLE *st) {
  if (!st || !st->BootServices) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = st->BootServices;
  gCalls.Bs = bs;
  void *input = nullptr;
  if (!EFI_ERROR(bs->HandleProtocol(st->ConsoleInHandle, &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, &input)))
    gCalls.Input = static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(input);
  UINT32 vendor = 0, product = 0;
  if (!EFI_ERROR(InstallDisplayEdid(bs, &vendor, &product)))
    ConsolePrint("companion: display EDID from the VGA registers, manufacturer 0x%04x product 0x%04x\n", vendor,
                 product);
  EFI_STATUS status = InstallGammaScreen(bs);
  if (EFI_ERROR(status)) ConsolePrint("companion: no gamma screen (0x%lx): gamma tables are only logged\n", status);
  EFI_HANDLE handle = nullptr;
  status = bs->InstallProtocolInterface(&handle, &gOrvelGraphicsConfigProtocolGuid, EFI_NATIVE_INTERFACE,
                                        &gGraphicsConfig);
  if (EFI_ERROR(status)) return status;
  handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &gOrvelConsoleConnectProtocolGuid,
                                      EFI_NATIVE_INTERFACE, &gConsoleConnect);
}

EFI_STATUS HoldAtGammaCall(UINT32 call) {
  if (call == 0) return EFI_INVALID_PARAMETER;
  if (gCalls.HoldCount == kMaxGammaHolds) return EFI_OUT_OF_RESOURCES;
  gCalls.Holds[gCalls.HoldCount++] = call;
  return EFI_SUCCESS;
}
