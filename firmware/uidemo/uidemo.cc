// The UI demo: a push button centred on a dark screen, red until it is toggled (pointer click or the space bar)
// and green after; each toggle flips it. Progress goes to the debug console at port 0xE9 so the screen stays
// clean for screenshots. It ends after kDemoLifetime and returns to whoever started it.

#include "common/debug_console.h"
#include "efi/absolute_pointer.h"
#include "efi/device_path.h"
#include "efi/simple_pointer.h"
#include "lib/driver_lib.h"
#include "lib/firmware_services.h"
#include "lib/pool.h"
#include "ui/drawing/screen.h"
#include "ui/events/event_service.h"
#include "ui/events/run_loop.h"
#include "ui/events/timers.h"
#include "ui/widgets/push_button.h"

namespace {

constexpr INT32 kButtonWidth = 160;
constexpr INT32 kButtonHeight = 100;
constexpr UINT64 kDemoLifetime = 3000000000;  // five minutes, in 100-nanosecond units

constinit UINT32 gToggles = 0;


// Logs each device with the protocol and returns their number.
UINTN ListDevices(const EFI_GUID *guid, const CHAR8 *what) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->LocateHandleBuffer(ByProtocol, guid, nullptr, &count, &handles))) return 0;
  for (UINTN i = 0; i < count; i++) {
    EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
    if (EFI_ERROR(gFirmware.BootServices->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                         reinterpret_cast<void **>(&path))))
      path = nullptr;
    if (path) DebugConsolePrint("uidemo: %s pointer %D\n", what, path);
    else DebugConsolePrint("uidemo: %s pointer without a device path\n", what);
  }
  gFirmware.BootServices->FreePool(handles);
  return count;
}

// A pointer release inside has toggled the button already; a key equivalent only calls here, so it flips it.
VOID Toggled(DUView *button, InputEvent *event, VOID *) {
  BOOLEAN byKey = event && event->Kind >= kInputEventKeyStroke;
  if (byKey) {
    ButtonSetState(button, ButtonRecord(button)->state == kButtonStateSelected ? kButtonStateNormal : kButtonStateSelected);
    button->dirty = true;
    DUViewSetNeedsDisplay(button);
  }
  gToggles++;
  DebugConsolePrint("uidemo: toggled %d by %s, state %d\n", gToggles, byKey ? "key" : "pointer", ButtonRecord(button)->state);
}

// Every button transition of the pointer, for whoever watches the debug console.
VOID EFIAPI LogPointerButton(InputEvent *event, VOID *) {
  if (event->Kind == kInputEventPointerButton)
    DebugConsolePrint("uidemo: pointer 0x%lx at %d,%d\n", event->Data, event->X, event->Y);
}

UINT64 Exit_deferred(RunLoop *, UINT64, UINT64) {
  RunLoopExit();
  return 0;
}

VOID EFIAPI LifetimeOver(EFI_EVENT, VOID *) { RunLoopExecuteDeferredFunc(Exit_deferred, 0, 0, "Exit_deferred"); }

DUPixel *SolidImage(DUPixel colour) {
  DUPixel *pixels = static_cast<DUPixel *>(AllocatePoolUntracked(sizeof(DUPixel) * kButtonWidth * kButtonHeight));
  if (pixels)
    for (INT32 i = 0; i < kButtonWidth * kButtonHeight; i++) pixels[i] = colour;
  return pixels;
}

EFI_STATUS RunDemo(EFI_HANDLE image) {
  UINTN simple = ListDevices(&EFI_SIMPLE_POINTER_PROTOCOL_GUID, "simple");
  UINTN absolute = ListDevices(&EFI_ABSOLUTE_POINTER_PROTOCOL_GUID, "absolute");
  DebugConsolePrint("uidemo: pointers: %d simple, %d absolute\n", simple, absolute);
  EFI_STATUS status = InstallEventService(image);
  if (EFI_ERROR(status)) {
    DebugConsolePrint("uidemo: no event service (0x%lx)\n", status);
    return status;
  }
  DebugConsolePrint("uidemo: event service %s\n", EventServiceIsOwn() ? "own" : "firmware");
  ORVEL_EVENT_HANDLE logHandle = nullptr;
  GetEventService()->RegisterHandler(kInputEventPointerButton, LogPointerButton, &logHandle, nullptr);
  status = DUInitialize();
  DUSize display = {};
  if (!EFI_ERROR(status)) status = DUDisplaySize(&display);
  if (EFI_ERROR(status)) {
    DebugConsolePrint("uidemo: no display (0x%lx)\n", status);
    return status;
  }

  DUScreen *screen = nullptr;
  status = DUScreenCreate(&screen, DUColor(0x10, 0x18, 0x40, 0));
  if (EFI_ERROR(status)) return status;
  DUPixel *red = SolidImage(DUColor(0xE0, 0x20, 0x20, 0));
  DUPixel *green = SolidImage(DUColor(0x20, 0xC0, 0x40, 0));
  DUView *button = nullptr;
  DUPoint origin = {(display.width - kButtonWidth) / 2, (display.height - kButtonHeight) / 2};
  if (!red || !green) status = EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(status)) status = ButtonCreate(&button, red, green, green, {kButtonHeight, kButtonWidth}, origin);
  if (!EFI_ERROR(status)) {
    ButtonSetToggle(button, true);
    ButtonSetKeyEquivalent(button, u' ', true, 0, false);
    ButtonSetAction(button, Toggled, nullptr);
    status = DUScreenAddView(screen, button);
    if (EFI_ERROR(status)) DUViewDestroy(button);
  }
  FreePoolIfAny(red);  // the button keeps copies
  FreePoolIfAny(green);
  if (EFI_ERROR(status)) {
    DUScreenDestroy(screen);
    return status;
  }

  DUScreenDraw(screen);
  EFI_EVENT lifetime = TimerCreate(LifetimeOver, nullptr, kDemoLifetime, false);
  DebugConsolePrint("uidemo: ready %dx%d button %d,%d %dx%d\n", display.width, display.height, origin.x, origin.y, kButtonWidth,
           kButtonHeight);
  RunLoopRun();
  TimerDestroy(lifetime);
  DebugConsolePrint("uidemo: done after %d toggles\n", gToggles);
  DUScreenDestroy(screen);
  RemoveEventService(image);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI UiDemoMain(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  EfiInitializeDriverLib(image, st);
  return RunDemo(image);
}
