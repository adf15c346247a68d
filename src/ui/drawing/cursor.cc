#include "ui/drawing/cursor.h"

#include "lib/pool.h"
#include "ui/drawing/screen.h"
#include "ui/events/event_service.h"
#include "ui/events/input_posts.h"
#include "ui/events/run_loop.h"

namespace {

constinit DUResourceImageLoader gImageLoader = nullptr;

struct Cursor {
  ORVEL_EVENT_HANDLE handle;
  INT32 hotSpot;
};

UINT64 CursorMoved_deferred(RunLoop *, UINT64 handle, UINT64 slot) {
  InputEvent event;
  InputEventKey key;
  if (!UITakeInputEvent(slot, &event, &key)) return 0;
  DUView *view = static_cast<DUView *>(UIHandleResolve(handle));
  Cursor *cursor = view ? static_cast<Cursor *>(view->userData) : nullptr;
  if (!cursor) return 0;
  DUPoint origin = {event.X - cursor->hotSpot, event.Y - cursor->hotSpot};
  if (origin.x == view->frame.x && origin.y == view->frame.y) return 0;
  DUViewSetOrigin(view, origin);
  return view->screen ? DUScreenDraw(view->screen) : 0;
}

// The notification only posts the move; the loop moves the view and draws.
VOID EFIAPI CursorEvent(InputEvent *event, VOID *context) {
  if (!event || event->Kind != kInputEventPointerMoved || event->Data != kInputPointerMove) return;
  UIPostInputEvent(CursorMoved_deferred, reinterpret_cast<UIHandle>(context), event, "DUCursorMoved");
}

VOID StopFollowing(Cursor *cursor) {
  ORVEL_EVENT_PROTOCOL *service = GetEventService();
  if (service && cursor->handle) service->UnregisterHandler(cursor->handle);
  cursor->handle = nullptr;
}

VOID CursorDestroy(DUView *view) {
  Cursor *cursor = static_cast<Cursor *>(view->userData);
  if (!cursor) return;
  StopFollowing(cursor);
  FreePoolIfAny(cursor);
  view->userData = nullptr;
}

}  // namespace

VOID DUSetResourceImageLoader(DUResourceImageLoader loader) { gImageLoader = loader; }

VOID DUCursorStopFollowing(DUView *view) {
  if (view && view->kind == kDUViewKindCursor && view->userData) StopFollowing(static_cast<Cursor *>(view->userData));
}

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
    service->RegisterHandler(kInputEventPointerMoved, CursorEvent, &cursor->handle, reinterpret_cast<VOID *>(view->handle));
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
