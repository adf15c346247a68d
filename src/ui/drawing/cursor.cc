#include "ui/drawing/cursor.h"

#include "lib/pool.h"
#include "ui/drawing/screen.h"
#include "ui/events/event_service.h"
#include "ui/events/run_loop.h"

namespace {

constinit DUResourceImageLoader gImageLoader = nullptr;

struct Cursor {
  ORVEL_EVENT_HANDLE handle;
  INT32 hotSpot;
};

VOID EFIAPI CursorEvent(InputEvent *event, VOID *context) {
  DUView *view = static_cast<DUView *>(context);
  if (!event || !view || event->Kind != kInputEventPointerMoved || event->Data != kInputPointerMove) return;
  Cursor *cursor = static_cast<Cursor *>(view->userData);
  DUPoint origin = {event->X - cursor->hotSpot, event->Y - cursor->hotSpot};
  if (origin.x == view->frame.x && origin.y == view->frame.y) return;
  DUViewSetOrigin(view, origin);
  if (view->screen) _deferDrawScreen(view->screen);
}

VOID CursorDestroy(DUView *view) {
  Cursor *cursor = static_cast<Cursor *>(view->userData);
  if (!cursor) return;
  ORVEL_EVENT_PROTOCOL *service = GetEventService();
  if (service && cursor->handle) service->UnregisterHandler(cursor->handle);
  FreePoolIfAny(cursor);
  view->userData = nullptr;
}

}  // namespace

VOID DUSetResourceImageLoader(DUResourceImageLoader loader) { gImageLoader = loader; }

INT32 DUCursorHotSpot() { return DUGetDoubleDensity() ? 11 : 4; }

EFI_STATUS DUCursorCreateWithImage(DUView **out, DUPixel *pixels, DUSize size, DUPoint position) {
  if (!out || !pixels) return EFI_INVALID_PARAMETER;
  *out = nullptr;
  INT32 hot = DUCursorHotSpot();
  DUView *view = nullptr;
  EFI_STATUS status = DUViewCreate(&view, DURectMake(position.x - hot, position.y - hot, size.width, size.height));
  if (EFI_ERROR(status)) return status;
  Cursor *cursor = static_cast<Cursor *>(AllocateZeroPool(sizeof(Cursor)));
  if (!cursor) {
    DUViewDestroy(view);
    return EFI_OUT_OF_RESOURCES;
  }
  cursor->hotSpot = hot;
  view->kind = kDUViewKindCursor;
  view->pixels = pixels;
  view->imageSize = size;
  DUViewSetCallbacks(view, nullptr, CursorDestroy, nullptr, cursor);
  ORVEL_EVENT_PROTOCOL *service = GetEventService();
  if (service) {
    service->RegisterHandler(kInputEventPointerMoved, CursorEvent, &cursor->handle, view);
    ORVEL_EVENT_POINT point = {position.x, position.y};
    service->SetCursorPosition(&point);
  }
  *out = view;
  return EFI_SUCCESS;
}

EFI_STATUS DUCursorCreate(DUView **out, const CHAR8 *imageName, DUPoint position) {
  if (!out || !imageName) return EFI_INVALID_PARAMETER;
  *out = nullptr;
  if (!gImageLoader) return EFI_NOT_FOUND;
  DUPixel *pixels = nullptr;
  DUSize size = {0, 0};
  EFI_STATUS status = gImageLoader(imageName, DUGetDoubleDensity(), &pixels, &size);
  if (EFI_ERROR(status)) return status;
  status = DUCursorCreateWithImage(out, pixels, size, position);
  if (EFI_ERROR(status)) FreePoolIfAny(pixels);
  return status;
}
