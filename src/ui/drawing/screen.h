// The screen: an off-screen buffer the size of the display, the stack of views drawn into it, and the copy of
// the damaged part to the display.
#pragma once

#include "efi/graphics_output.h"
#include "efi/types.h"
#include "efi/uga_draw.h"
#include "lib/list.h"
#include "platform/event_protocol.h"
#include "ui/drawing/geometry.h"
#include "ui/drawing/view.h"
#include "ui/events/handles.h"
#include "ui/events/ui_lock.h"

struct DUScreen {
  DUPixel *buffer;
  DUSize size;
  DUPixel backgroundColor;
  BOOLEAN drawnOnce;
  DUView *backgroundView;  // drawn first, centred
  DUView *cursorView;      // drawn last
  ListEntry views;         // ascending z-order
  ListEntry responders;    // descending z-order of their views
  UINT32 responderCount;
  ORVEL_EVENT_HANDLE eventHandle;  // the screen's one registration with the event service
  EFI_EVENT timer;
  UICountingLock lock;
  UIHandle handle;  // what deferred calls name the screen by
};

// Binds the display once: the console's graphics output, else the first UGA device with a device path.
// Later calls return at once.
EFI_STATUS DUInitialize();
BOOLEAN DUIsInitialized();
// Forgets the display binding and the global settings (a new machine).
VOID DUShutdown();
EFI_GRAPHICS_OUTPUT_PROTOCOL *DUGraphicsOutput();
// The display size; EFI_NOT_READY without a display.
EFI_STATUS DUDisplaySize(DUSize *size);

// The factor by which images are enlarged (at least 1) and the double-density flag.
EFI_STATUS DUSetImageScaleFactor(UINT32 factor);
UINT32 DUGetImageScaleFactor();
VOID DUSetDoubleDensity(BOOLEAN on);
BOOLEAN DUGetDoubleDensity();

EFI_STATUS DUScreenCreate(DUScreen **out, DUPixel backgroundColor);
EFI_STATUS DUScreenDestroy(DUScreen *screen);
EFI_STATUS DUScreenAddView(DUScreen *screen, DUView *view);
// Unlinks the view, drops its responder and destroys it. EFI_NOT_FOUND when it is not on the screen.
EFI_STATUS DUScreenRemoveView(DUScreen *screen, DUView *view);
EFI_STATUS DUScreenSetBackgroundView(DUScreen *screen, DUView *view);
EFI_STATUS DUScreenSetCursorView(DUScreen *screen, DUView *view);
// Composites the damaged part of every visible view and copies it to the display with one transfer.
EFI_STATUS DUScreenDraw(DUScreen *screen);
