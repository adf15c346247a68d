// The carousel's pointer responder: pressing tiles and arrows in the list state, the centre tile in the
// centred state. The actions run as deferred calls; the view ignores events until they finish.
#include "lib/ui_error_log.h"
#include "ui/drawing/view_buffer.h"
#include "ui/events/responder.h"
#include "ui/events/run_loop.h"
#include "ui/widgets/users_carousel.h"

namespace {

VOID Redraw(DUView *view, UICarouselView *c) {
  INT32 op = c->state == UICarouselViewListState ? kUICarouselDrawTilesList : c->lastOperation;
  if (c->state != UICarouselViewListState && c->centerPressed && c->centerPressedInside) op = kUICarouselDrawCenterTile;
  // A finished animation's picture is its last frame; a still list has no frames.
  UINT32 n = op == kUICarouselDrawTilesList || op == kUICarouselDrawCenterTile ? 0 : 1;
  _UICarouselViewDrawFrame(view, op, n, n);
  DUViewMarkDirty(view);
  if (view->screen) DUScreenDraw(view->screen);
}

// The tile under the point (view coordinates) inside the list area, or -1.
INT32 TileAt(DUView *view, UICarouselView *c, DUPoint p) {
  if (!DURectContainsPoint(&c->list, p)) return -1;
  for (INT32 i = 0; i < static_cast<INT32>(c->info.tileCount); i++) {
    DURect r = UICarouselViewTileRect(view, i);
    if (DURectContainsPoint(&r, p)) return i;
  }
  return -1;
}

BOOLEAN OnArrow(const UICarouselView *c, BOOLEAN next, DUPoint p) {
  if (!_UICarouselViewArrowShown(c, next)) return false;
  DURect r = _UICarouselViewArrowRect(c, next);
  return DURectContainsPoint(&r, p);
}

UINT64 Finish(DUView *view, UICarouselView *c) {
  c->busy = false;
  Redraw(view, c);
  return 0;
}

UINT64 _UICarouselViewGoNextDeferred(RunLoop *, UINT64 v, UINT64) {
  DUView *view = static_cast<DUView *>(UIHandleResolve(v));
  if (!view) return 0;  // destroyed since the post
  UICarouselViewScrollForward(view);
  return Finish(view, UICarouselViewRecord(view));
}

UINT64 _UICarouselViewGoPrevDeferred(RunLoop *, UINT64 v, UINT64) {
  DUView *view = static_cast<DUView *>(UIHandleResolve(v));
  if (!view) return 0;  // destroyed since the post
  UICarouselViewScrollBack(view);
  return Finish(view, UICarouselViewRecord(view));
}

UINT64 _UICarouselViewClickDeferred(RunLoop *, UINT64 v, UINT64 tile) {
  DUView *view = static_cast<DUView *>(UIHandleResolve(v));
  if (!view) return 0;  // destroyed since the post
  UICarouselView *c = UICarouselViewRecord(view);
  INT32 index = static_cast<INT32>(tile);
  UICarouselViewSelectTile(view, index, true);
  c->busy = false;
  if (c->info.tileClicked) c->info.tileClicked(view, index, c->info.tileClickedContext);
  return 0;
}

UINT64 _UICarouselViewCenterTileClickedDeferred(RunLoop *, UINT64 v, UINT64) {
  DUView *view = static_cast<DUView *>(UIHandleResolve(v));
  if (!view) return 0;  // destroyed since the post
  UICarouselView *c = UICarouselViewRecord(view);
  INT32 index = c->selected;
  if (c->info.goingBack) c->info.goingBack(view, index, c->info.goingBackContext);
  UICarouselViewDeselect(view, true);
  return Finish(view, c);
}

VOID Post(DUView *view, UICarouselView *c, DeferredFunction function, const CHAR8 *name, UINT64 second) {
  c->busy = true;
  if (RunLoopExecuteDeferredFunc(function, view->handle, second, name) != 0) c->busy = false;
}

BOOLEAN ListClicked(DUView *view, UICarouselView *c, InputEvent *event, DUPoint p) {
  BOOLEAN down = event->Kind == kInputEventPointerButton && (event->Data & kInputActionDown);
  BOOLEAN up = event->Kind == kInputEventPointerButton && (event->Data & kInputActionUp);
  BOOLEAN move = event->Kind == kInputEventPointerMoved;
  BOOLEAN inside = p.x >= 0 && p.y >= 0 && p.x < view->frame.width && p.y < view->frame.height;
  if (down) {
    if (!inside) return false;
    INT32 tile = TileAt(view, c, p);
    if (tile >= 0) {
      c->pointerState = kUICarouselPointerTile;
      c->selected = tile;
    } else if (OnArrow(c, false, p)) {
      c->pointerState = kUICarouselPointerPrevious;
      c->pressedArrow = c->pointerState;
    } else if (OnArrow(c, true, p)) {
      c->pointerState = kUICarouselPointerNext;
      c->pressedArrow = c->pointerState;
    } else {
      c->pointerState = kUICarouselPointerIdle;
      c->selected = -1;
    }
    Redraw(view, c);
    return true;
  }
  if (move) {
    switch (c->pointerState) {
      case kUICarouselPointerIdle:
        return false;
      case kUICarouselPointerTile:
        c->selected = TileAt(view, c, p);
        break;
      case kUICarouselPointerPrevious:
      case kUICarouselPointerNext:
      case kUICarouselPointerMovedOff:
        c->pointerState = OnArrow(c, c->pressedArrow == kUICarouselPointerNext, p) ? c->pressedArrow
                                                                                     : kUICarouselPointerMovedOff;
        break;
      default:
        UI_ERROR_LOG("We should never get here %s:%d", "_UICarouselViewEventResponder_ListClicked", __LINE__);
        return false;
    }
    Redraw(view, c);
    return true;
  }
  if (up) {
    UINT32 state = c->pointerState;
    if (state == kUICarouselPointerIdle) return inside;
    switch (state) {
      case kUICarouselPointerNext:
        Post(view, c, _UICarouselViewGoNextDeferred, "_UICarouselViewGoNextDeferred", 0);
        break;
      case kUICarouselPointerPrevious:
        Post(view, c, _UICarouselViewGoPrevDeferred, "_UICarouselViewGoPrevDeferred", 0);
        break;
      case kUICarouselPointerTile:
        if (c->selected >= 0)
          Post(view, c, _UICarouselViewClickDeferred, "_UICarouselViewClickDeferred", static_cast<UINT64>(c->selected));
        break;
      case kUICarouselPointerMovedOff:
        break;
      default:
        UI_ERROR_LOG("We should never get here %s:%d", "_UICarouselViewEventResponder_ListClicked", __LINE__);
        break;
    }
    c->pointerState = kUICarouselPointerIdle;
    if (state != kUICarouselPointerTile || c->selected < 0) c->selected = -1;
    Redraw(view, c);
    return true;
  }
  return false;
}

BOOLEAN CenterClicked(DUView *view, UICarouselView *c, InputEvent *event, DUPoint p) {
  if (c->selected < 0) {
    UI_ERROR_LOG("No tile is selected");
    return false;
  }
  DURect centre = DURectMake(view->frame.width / 2 - c->info.tileSize.width / 2, c->list.y, c->info.tileSize.width,
                             c->info.tileSize.height);
  BOOLEAN inside = DURectContainsPoint(&centre, p);
  BOOLEAN down = event->Kind == kInputEventPointerButton && (event->Data & kInputActionDown);
  BOOLEAN up = event->Kind == kInputEventPointerButton && (event->Data & kInputActionUp);
  if (down) {
    if (!inside) return false;
    c->centerPressed = true;
    c->centerPressedInside = true;
    Redraw(view, c);  // UICarouselViewDrawCenterTile
    return true;
  }
  if (!c->centerPressed) return false;
  if (event->Kind == kInputEventPointerMoved) {
    if (inside != c->centerPressedInside) {
      c->centerPressedInside = inside;
      Redraw(view, c);
    }
    return true;
  }
  if (up) {
    c->centerPressed = false;
    c->centerPressedInside = false;
    if (inside) Post(view, c, _UICarouselViewCenterTileClickedDeferred, "_UICarouselViewCenterTileClickedDeferred", 0);
    Redraw(view, c);
    return true;
  }
  return false;
}

}  // namespace

BOOLEAN _UICarouselViewEventResponder(DUView *view, InputEvent *event, VOID *) {
  UICarouselView *c = UICarouselViewRecord(view);
  if (!c || !event || c->busy) return false;
  DUPoint p = {event->X - view->frame.x, event->Y - view->frame.y};
  if (c->state == UICarouselViewListState) return ListClicked(view, c, event, p);
  return CenterClicked(view, c, event, p);
}

UINTN UICarouselViewRegisterForEvents(DUView *view) {
  if (!view) return UI_ERROR_LOG("carouselView is NULL");
  EFI_STATUS status = DUScreenRegisterResponder(view->screen, view, kUICarouselEventMask, _UICarouselViewEventResponder,
                                                nullptr);
  if (EFI_ERROR(status)) return UI_ERROR_LOG("DUScreenRegisterResponder failed with err: %d", static_cast<INT32>(status));
  return 0;
}

UINTN UICarouselViewUnregisterForEvents(DUView *view) {
  if (!view) return UI_ERROR_LOG("carouselView is NULL");
  EFI_STATUS status = DUScreenUnregisterResponder(view->screen, view);
  if (EFI_ERROR(status)) return UI_ERROR_LOG("DUScreenUnregisterResponder err:%d", static_cast<INT32>(status));
  return 0;
}
