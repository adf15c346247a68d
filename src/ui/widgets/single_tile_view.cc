// The single-tile view: the carousel's form for a machine with one user. Its one tile is pressed and
// clicked like a button; the click callback runs from a deferred call.
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "ui/drawing/compositing.h"
#include "ui/drawing/screen.h"
#include "ui/drawing/view_buffer.h"
#include "ui/events/responder.h"
#include "ui/events/run_loop.h"
#include "ui/widgets/users_carousel.h"

namespace {

struct SingleTileView {
  UICarouselTile tile;
  UICarouselCallback clicked;
  VOID *context;
  BOOLEAN pressed;
  BOOLEAN inside;
};

SingleTileView *Record(DUView *view) { return view ? static_cast<SingleTileView *>(view->userData) : nullptr; }

VOID Draw(DUView *view) {
  SingleTileView *s = Record(view);
  DUViewClearImage(view);
  const DUPixel *picture = s->tile.pictures[s->pressed && s->inside ? kUICarouselPicturePressed : kUICarouselPictureNormal];
  if (!picture) picture = s->tile.pictures[kUICarouselPictureNormal];
  DURect all = DURectMake(0, 0, view->imageSize.width, view->imageSize.height);
  if (picture) DUCompositePixelBuffers(view->pixels, view->imageSize, &all, picture, s->tile.size, {0, 0}, 0, nullptr);
  DUViewMarkDirty(view);
  if (view->screen) DUScreenDraw(view->screen);
}

VOID Destroy(DUView *view) {
  FreePoolIfAny(view->userData);
  view->userData = nullptr;
}

UINT64 _UISingleTileView_deferred_buttonClicked(RunLoop *, UINT64 v, UINT64) {
  DUView *view = static_cast<DUView *>(UIHandleResolve(v));
  if (!view) return 0;  // destroyed since the post
  SingleTileView *s = Record(view);
  if (s && s->clicked) s->clicked(view, 0, s->context);
  return 0;
}

BOOLEAN Respond(DUView *view, InputEvent *event, VOID *) {
  SingleTileView *s = Record(view);
  if (!s || !event) return false;
  DUPoint p = {event->X, event->Y};
  BOOLEAN inside = DURectContainsPoint(&view->frame, p);
  if (event->Kind == kInputEventPointerButton && (event->Data & kInputActionDown)) {
    if (!inside) return false;
    s->pressed = s->inside = true;
    Draw(view);
    return true;
  }
  if (!s->pressed) return false;
  if (event->Kind == kInputEventPointerMoved) {
    if (inside != s->inside) {
      s->inside = inside;
      Draw(view);
    }
    return true;
  }
  if (event->Kind == kInputEventPointerButton && (event->Data & kInputActionUp)) {
    s->pressed = false;
    if (inside)
      RunLoopExecuteDeferredFunc(_UISingleTileView_deferred_buttonClicked, view->handle, 0,
                                 "_UISingleTileView_deferred_buttonClicked");
    Draw(view);
    return true;
  }
  return false;
}

}  // namespace

UINTN UISingleTileViewCreate(DUView **singleTileView, const UICarouselTile *tile, UICarouselCallback clicked,
                             VOID *context) {
  if (!singleTileView) return UI_ERROR_LOG("singleTileView is NULL");
  *singleTileView = nullptr;
  if (!tile || tile->size.width <= 0 || tile->size.height <= 0) return UI_ERROR_LOG("No info given as argument");
  SingleTileView *s = static_cast<SingleTileView *>(AllocateZeroPool(sizeof(SingleTileView)));
  if (!s) return UI_ERROR_LOG("DUViewCreate failed");
  s->tile = *tile;
  s->clicked = clicked;
  s->context = context;
  DUView *view = nullptr;
  if (DUViewCreateWithImage(&view, DURectMake(0, 0, tile->size.width, tile->size.height)) != EFI_SUCCESS) {
    FreePoolIfAny(s);
    return UI_ERROR_LOG("DUViewCreate failed");
  }
  view->userData = s;
  view->destroy = Destroy;
  Draw(view);
  *singleTileView = view;
  return 0;
}

UINTN UISingleTileViewRegisterForEvents(DUView *view) {
  if (!view) return UI_ERROR_LOG("singleTileView is NULL");
  EFI_STATUS status = DUScreenRegisterResponder(view->screen, view, kUICarouselEventMask, Respond, nullptr);
  if (EFI_ERROR(status)) return UI_ERROR_LOG("DUScreenRegisterResponder failed with err: %d", static_cast<INT32>(status));
  return 0;
}

UINTN UISingleTileViewUnregisterForEvents(DUView *view) {
  if (!view) return UI_ERROR_LOG("singleTileView is NULL");
  EFI_STATUS status = DUScreenUnregisterResponder(view->screen, view);
  // A tile that was not listening (the login pane's) has nothing to give up.
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND)
    return UI_ERROR_LOG("DUScreenUnregisterResponder err:%d", static_cast<INT32>(status));
  return 0;
}
