#include "ui/drawing/screen.h"

#include "efi/device_path.h"
#include "lib/firmware_services.h"
#include "lib/pool.h"
#include "lib/secure_zero.h"
#include "ui/drawing/compositing.h"
#include "ui/drawing/damage.h"
#include "ui/events/responder.h"
#include "ui/events/timers.h"

namespace {

struct Display {
  BOOLEAN initialized;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop;
  EFI_UGA_DRAW_PROTOCOL *uga;
  UINT32 scaleFactor;
  BOOLEAN doubleDensity;
};
constinit Display gDisplay = {};

EFI_UGA_DRAW_PROTOCOL *FirstUgaWithDevicePath(EFI_BOOT_SERVICES *bs) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_UGA_DRAW_PROTOCOL_GUID, nullptr, &count, &handles))) return nullptr;
  EFI_UGA_DRAW_PROTOCOL *found = nullptr;
  for (UINTN i = 0; i < count && !found; i++) {
    VOID *path = nullptr, *uga = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &path))) continue;
    if (!EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_UGA_DRAW_PROTOCOL_GUID, &uga))) found = static_cast<EFI_UGA_DRAW_PROTOCOL *>(uga);
  }
  bs->FreePool(handles);
  return found;
}

BOOLEAN Drawable(const DUView *view) {
  return view->visible && view->transparency != 255 && view->kind != kDUViewKindEventsOnly;
}

// Draws one view into the damage; EFI_NOT_FOUND (nothing of it there) is not an error.
EFI_STATUS DrawView(DUScreen *screen, DUView *view, const DURect *damage) {
  EFI_STATUS status = EFI_SUCCESS;
  if (view->draw) status = view->draw(view, damage, screen->buffer, screen->size);
  DUViewClearDamage(view);
  return status == EFI_NOT_FOUND ? EFI_SUCCESS : status;
}

EFI_STATUS CopyToDisplay(DUScreen *screen, const DURect *r) {
  UINTN delta = static_cast<UINTN>(screen->size.width) * sizeof(DUPixel);
  if (gDisplay.gop)
    return gDisplay.gop->Blt(gDisplay.gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(screen->buffer),
                             EfiBltBufferToVideo, r->x, r->y, r->x, r->y, r->width, r->height, delta);
  if (gDisplay.uga)
    return gDisplay.uga->Blt(gDisplay.uga, reinterpret_cast<EFI_UGA_PIXEL *>(screen->buffer), EfiUgaBltBufferToVideo,
                             r->x, r->y, r->x, r->y, r->width, r->height, delta);
  return EFI_NOT_READY;
}

}  // namespace

EFI_STATUS DUInitialize() {
  if (gDisplay.initialized) return EFI_SUCCESS;
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (!bs || !gFirmware.SystemTable) return EFI_NOT_READY;
  gDisplay.scaleFactor = 1;
  VOID *gop = nullptr;
  if (gFirmware.SystemTable->ConsoleOutHandle &&
      !EFI_ERROR(bs->HandleProtocol(gFirmware.SystemTable->ConsoleOutHandle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop)))
    gDisplay.gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(gop);
  if (!gDisplay.gop) gDisplay.uga = FirstUgaWithDevicePath(bs);
  // Firmware whose console handle lacks graphics output still has the display's own handle.
  if (!gDisplay.gop && !gDisplay.uga && !EFI_ERROR(bs->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &gop)))
    gDisplay.gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(gop);
  gDisplay.initialized = true;
  return EFI_SUCCESS;
}

BOOLEAN DUIsInitialized() { return gDisplay.initialized; }
VOID DUShutdown() { gDisplay = {}; }
EFI_GRAPHICS_OUTPUT_PROTOCOL *DUGraphicsOutput() { return gDisplay.gop; }

EFI_STATUS DUDisplaySize(DUSize *size) {
  if (!size) return EFI_INVALID_PARAMETER;
  *size = {0, 0};
  if (gDisplay.gop && gDisplay.gop->Mode && gDisplay.gop->Mode->Info) {
    size->width = static_cast<INT32>(gDisplay.gop->Mode->Info->HorizontalResolution);
    size->height = static_cast<INT32>(gDisplay.gop->Mode->Info->VerticalResolution);
  } else if (gDisplay.uga) {
    UINT32 w = 0, h = 0, depth = 0, refresh = 0;
    if (!EFI_ERROR(gDisplay.uga->GetMode(gDisplay.uga, &w, &h, &depth, &refresh))) {
      size->width = static_cast<INT32>(w);
      size->height = static_cast<INT32>(h);
    }
  }
  return (size->width > 0 && size->height > 0) ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS DUSetImageScaleFactor(UINT32 factor) {
  if (factor < 1) return EFI_INVALID_PARAMETER;
  gDisplay.scaleFactor = factor;
  return EFI_SUCCESS;
}
UINT32 DUGetImageScaleFactor() { return gDisplay.scaleFactor ? gDisplay.scaleFactor : 1; }
VOID DUSetDoubleDensity(BOOLEAN on) { gDisplay.doubleDensity = on ? true : false; }
BOOLEAN DUGetDoubleDensity() { return gDisplay.doubleDensity; }

EFI_STATUS DUScreenCreate(DUScreen **out, DUPixel backgroundColor) {
  if (!out) return EFI_INVALID_PARAMETER;
  *out = nullptr;
  if (!gDisplay.initialized) return EFI_NOT_READY;
  DUSize size;
  EFI_STATUS status = DUDisplaySize(&size);
  if (EFI_ERROR(status)) return status;
  DUScreen *screen = static_cast<DUScreen *>(AllocateZeroPool(sizeof(DUScreen)));
  if (!screen) return EFI_OUT_OF_RESOURCES;
  screen->buffer = static_cast<DUPixel *>(
      AllocatePoolUntracked(static_cast<UINTN>(size.width) * static_cast<UINTN>(size.height) * sizeof(DUPixel)));
  if (!screen->buffer) {
    FreePoolIfAny(screen);
    return EFI_OUT_OF_RESOURCES;
  }
  screen->handle = UIHandleCreate(screen);
  if (!screen->handle) {
    FreePoolIfAny(screen->buffer);
    FreePoolIfAny(screen);
    return EFI_OUT_OF_RESOURCES;
  }
  screen->size = size;
  screen->backgroundColor = backgroundColor;
  ListInit(&screen->views);
  ListInit(&screen->responders);
  DUFillBufferRect(backgroundColor, screen->buffer, size, DURectMake(0, 0, size.width, size.height));
  *out = screen;
  return EFI_SUCCESS;
}

EFI_STATUS DUScreenDestroy(DUScreen *screen) {
  if (!screen) return EFI_INVALID_PARAMETER;
  UIHandleRetire(screen->handle);
  screen->handle = kUIHandleNone;
  TimerDestroy(screen->timer);
  screen->timer = nullptr;
  // The buffer shows the typed recovery key as glyphs.
  if (screen->buffer)
    SecureZeroMemory(screen->buffer, static_cast<UINTN>(screen->size.width) * static_cast<UINTN>(screen->size.height) *
                                         sizeof(DUPixel));
  FreePoolIfAny(screen->buffer);
  screen->buffer = nullptr;
  if (screen->backgroundView) DUViewDestroy(screen->backgroundView);
  if (screen->cursorView) DUViewDestroy(screen->cursorView);
  screen->backgroundView = screen->cursorView = nullptr;
  while (!ListIsEmpty(&screen->views)) DUScreenRemoveView(screen, LIST_RECORD(ListNext(&screen->views), DUView, screenLink));
  DUScreenFreeResponders(screen);
  FreePoolIfAny(screen);
  return EFI_SUCCESS;
}

EFI_STATUS DUScreenAddView(DUScreen *screen, DUView *view) {
  if (!screen || !view || view->kind > kDUViewKindMax) return EFI_INVALID_PARAMETER;
  if (view->screen) return EFI_ALREADY_STARTED;
  ListEntry *before = &screen->views;
  for (ListEntry *e = ListNext(&screen->views); e != &screen->views; e = ListNext(e)) {
    if (LIST_RECORD(e, DUView, screenLink)->zOrder > view->zOrder) {
      before = e;
      break;
    }
  }
  ListInsertTail(before, &view->screenLink);
  view->screen = screen;
  view->dirty = true;
  if (view->addedToScreen) view->addedToScreen(view, screen);
  return EFI_SUCCESS;
}

EFI_STATUS DUScreenRemoveView(DUScreen *screen, DUView *view) {
  if (!screen || !view) return EFI_INVALID_PARAMETER;
  bool found = false;
  for (ListEntry *e = ListNext(&screen->views); e != &screen->views && !found; e = ListNext(e))
    found = e == &view->screenLink;
  if (!found) return EFI_NOT_FOUND;
  ListRemove(&view->screenLink);
  if (view->removedFromScreen) view->removedFromScreen(view, screen);
  DUScreenDropResponder(screen, view);
  view->screen = nullptr;
  // What the view covered must be painted again; no dirty view marks it any more.
  if (view->visible) screen->drawnOnce = false;
  return DUViewDestroy(view);
}

EFI_STATUS DUScreenSetBackgroundView(DUScreen *screen, DUView *view) {
  if (!screen || !view) return EFI_INVALID_PARAMETER;
  if (view->frame.width > screen->size.width || view->frame.height > screen->size.height) return EFI_INVALID_PARAMETER;
  if (screen->backgroundView && screen->backgroundView != view) DUViewDestroy(screen->backgroundView);
  view->frame.x = (screen->size.width - view->frame.width) / 2;
  view->frame.y = (screen->size.height - view->frame.height) / 2;
  view->damage = view->frame;
  view->screen = screen;
  screen->backgroundView = view;
  screen->drawnOnce = false;
  return EFI_SUCCESS;
}

EFI_STATUS DUScreenSetCursorView(DUScreen *screen, DUView *view) {
  if (!screen || !view) return EFI_INVALID_PARAMETER;
  if (screen->cursorView && screen->cursorView != view) DUViewDestroy(screen->cursorView);
  screen->cursorView = view;
  view->screen = screen;  // its moves post redraws of this screen
  view->dirty = true;
  return EFI_SUCCESS;
}

EFI_STATUS DUScreenDraw(DUScreen *screen) {
#ifndef NDEBUG
  // Only the run loop (or application code before and after it) draws; a notification posts instead. A level
  // above the application's is allowed only when the loop raised it itself, with a UI lock.
  if (gFirmware.BootServices) {
    EFI_TPL tpl = gFirmware.BootServices->RaiseTPL(TPL_HIGH_LEVEL);
    gFirmware.BootServices->RestoreTPL(tpl);
    if (tpl != TPL_APPLICATION && !UICountingLockHeldByApplication()) __builtin_trap();
  }
#endif
  if (!gDisplay.initialized) return EFI_NOT_READY;
  if (!screen) return EFI_INVALID_PARAMETER;
  if (!screen->buffer) return EFI_BAD_BUFFER_SIZE;
  DURect damage;
  if (EFI_ERROR(DUScreenCollectDamage(screen, &damage))) return EFI_SUCCESS;
  if (!screen->drawnOnce) DUFillBufferRect(screen->backgroundColor, screen->buffer, screen->size, damage);
  EFI_STATUS status = EFI_SUCCESS;
  if (screen->backgroundView && Drawable(screen->backgroundView)) status = DrawView(screen, screen->backgroundView, &damage);
  for (ListEntry *e = ListNext(&screen->views); e != &screen->views && !EFI_ERROR(status); e = ListNext(e)) {
    DUView *view = LIST_RECORD(e, DUView, screenLink);
    if (Drawable(view)) status = DrawView(screen, view, &damage);
    else DUViewClearDamage(view);
  }
  if (!EFI_ERROR(status) && screen->cursorView && screen->cursorView->visible)
    status = DrawView(screen, screen->cursorView, &damage);
  if (EFI_ERROR(status)) return status;
  screen->drawnOnce = true;
  return CopyToDisplay(screen, &damage);
}
