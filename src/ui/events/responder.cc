#include "ui/events/responder.h"

#include "lib/pool.h"
#include "ui/events/event_service.h"
#include "ui/events/input_posts.h"

namespace {

UINT64 ScreenDispatch_deferred(RunLoop *, UINT64 handle, UINT64 slot) {
  InputEvent event;
  InputEventKey key;
  if (!UITakeInputEvent(slot, &event, &key)) return 0;
  if (DUScreen *screen = static_cast<DUScreen *>(UIHandleResolve(handle))) DUScreenDispatchEvent(screen, &event);
  return 0;
}

// The notification only posts: responders change views, and views change only in the run loop.
VOID EFIAPI ScreenEventHandler(InputEvent *event, VOID *context) {
  if (event) UIPostInputEvent(ScreenDispatch_deferred, reinterpret_cast<UIHandle>(context), event, "DUScreenDispatchEvent");
}

VOID InsertByZOrder(DUScreen *screen, DUResponder *record) {
  INT32 z = record->view->zOrder;
  for (ListEntry *e = ListNext(&screen->responders); e != &screen->responders; e = ListNext(e)) {
    DUResponder *r = LIST_RECORD(e, DUResponder, link);
    if (!r->view || r->view->zOrder < z) {
      // Insert before e: e's predecessor is the tail of a list that ends just before e.
      ListInsertTail(e, &record->link);
      return;
    }
  }
  ListInsertTail(&screen->responders, &record->link);
}

VOID LeaveEventService(DUScreen *screen) {
  ORVEL_EVENT_PROTOCOL *service = GetEventService();
  if (screen->eventHandle && service) service->UnregisterHandler(screen->eventHandle);
  screen->eventHandle = nullptr;
}

VOID PurgeRemoved(DUScreen *screen) {
  ListEntry *e = ListNext(&screen->responders);
  while (e != &screen->responders) {
    ListEntry *next = ListNext(e);
    DUResponder *r = LIST_RECORD(e, DUResponder, link);
    if (r->removed) {
      if (r->view && r->view->responder == r) r->view->responder = nullptr;
      ListRemove(e);
      FreePoolIfAny(r);
    }
    e = next;
  }
}

}  // namespace

EFI_STATUS DUScreenRegisterResponder(DUScreen *screen, DUView *view, UINT32 eventMask, DUResponderHandler handler,
                                     VOID *userData) {
  if (!screen || !view || !handler) return EFI_INVALID_PARAMETER;
  if (view->screen != screen) return EFI_INVALID_PARAMETER;
  if (eventMask == 0) return EFI_UNSUPPORTED;
  UICountingLockAcquire(&screen->lock);
  EFI_STATUS status = EFI_SUCCESS;
  DUResponder *record = view->responder;
  if (record) {
    if (record->removed) {
      record->removed = false;
      screen->responderCount++;
    }
  } else {
    record = static_cast<DUResponder *>(AllocateZeroPool(sizeof(DUResponder)));
    if (!record) {
      UICountingLockRelease(&screen->lock);
      return EFI_OUT_OF_RESOURCES;
    }
    record->view = view;
    view->responder = record;
    InsertByZOrder(screen, record);
    screen->responderCount++;
  }
  record->eventMask = eventMask;
  record->handler = handler;
  record->userData = userData;
  if (!screen->eventHandle) {
    ORVEL_EVENT_PROTOCOL *service = GetEventService();
    // Without an event service the screen still dispatches what is handed to it; it just receives nothing.
    if (service)
      status = service->RegisterHandler(0xFFFFFFFF, ScreenEventHandler, &screen->eventHandle,
                                        reinterpret_cast<VOID *>(screen->handle));
    if (service && !EFI_ERROR(status)) service->SetEventName(screen->eventHandle, "DUScreen");
  }
  UICountingLockRelease(&screen->lock);
  return status;
}

EFI_STATUS DUScreenUnregisterResponder(DUScreen *screen, DUView *view) {
  if (!screen || !view) return EFI_INVALID_PARAMETER;
  UICountingLockAcquire(&screen->lock);
  DUResponder *record = view->responder;
  EFI_STATUS status = EFI_NOT_FOUND;
  if (record && !record->removed) {
    record->removed = true;
    if (screen->responderCount) screen->responderCount--;
    if (screen->responderCount == 0) LeaveEventService(screen);
    status = EFI_SUCCESS;
  }
  UICountingLockRelease(&screen->lock);
  return status;
}

VOID DUScreenDropResponder(DUScreen *screen, DUView *view) {
  if (!screen || !view || !view->responder) return;
  DUScreenUnregisterResponder(screen, view);
  UICountingLockAcquire(&screen->lock);
  if (view->responder) view->responder->view = nullptr;
  view->responder = nullptr;
  UICountingLockRelease(&screen->lock);
}

BOOLEAN DUScreenDispatchEvent(DUScreen *screen, InputEvent *event) {
  if (!screen || !event) return false;
  BOOLEAN consumed = false;
  UICountingLockAcquire(&screen->lock);
  for (ListEntry *e = ListNext(&screen->responders); e != &screen->responders; e = ListNext(e)) {
    DUResponder *r = LIST_RECORD(e, DUResponder, link);
    DUView *view = r->view;
    if (r->removed || !view || !view->visible || view->transparency == 255) continue;
    if ((r->eventMask & event->Kind) == 0) continue;
    if (r->handler(view, event, r->userData)) {
      consumed = true;
      break;
    }
  }
  PurgeRemoved(screen);
  UICountingLockRelease(&screen->lock);
  return consumed;
}

VOID DUScreenLeaveEventService(DUScreen *screen) {
  if (!screen) return;
  UICountingLockAcquire(&screen->lock);
  LeaveEventService(screen);
  UICountingLockRelease(&screen->lock);
}

VOID DUScreenFreeResponders(DUScreen *screen) {
  if (!screen) return;
  UICountingLockAcquire(&screen->lock);
  LeaveEventService(screen);
  while (!ListIsEmpty(&screen->responders)) {
    ListEntry *e = ListNext(&screen->responders);
    DUResponder *r = LIST_RECORD(e, DUResponder, link);
    if (r->view && r->view->responder == r) r->view->responder = nullptr;
    ListRemove(e);
    FreePoolIfAny(r);
  }
  screen->responderCount = 0;
  UICountingLockRelease(&screen->lock);
}
