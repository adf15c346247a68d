#include "ui/drawing/view.h"

#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "ui/drawing/compositing.h"
#include "ui/drawing/constraints.h"
#include "ui/drawing/damage.h"
#include "ui/drawing/screen.h"
#include "ui/events/responder.h"

namespace {

bool Alive(const DUView *view) { return view && view->kind <= kDUViewKindMax; }

VOID MarkDirtyPinned(DUView *pinned, VOID *context) {
  BOOLEAN visible = *static_cast<BOOLEAN *>(context);
  if (pinned->visible == visible) return;
  pinned->visible = visible;
  DUViewDamage(pinned);
  pinned->dirty = true;
}

VOID FadePinned(DUView *pinned, VOID *context) {
  UINT8 t = *static_cast<UINT8 *>(context);
  if (pinned->transparencyChanged) pinned->transparencyChanged(pinned, t);
  pinned->transparency = t;
  DUViewDamage(pinned);
  pinned->dirty = true;
}

}  // namespace

EFI_STATUS DUViewCreate(DUView **out, DURect frame) {
  if (!out) return EFI_INVALID_PARAMETER;
  *out = nullptr;
  DUView *view = static_cast<DUView *>(AllocateZeroPool(sizeof(DUView)));
  if (!view) return EFI_OUT_OF_RESOURCES;
  view->frame = frame;
  view->damage = frame;
  view->dirty = true;
  view->visible = true;
  view->zOrder = kDUZOrderDefault;
  view->draw = DUViewDrawPixels;
  view->handle = UIHandleCreate(view);
  if (!view->handle) {
    FreePoolIfAny(view);
    return EFI_OUT_OF_RESOURCES;
  }
  ListInit(&view->screenLink);
  ListInit(&view->constraints);
  DUImageCacheInit(&view->cache);
  *out = view;
  return EFI_SUCCESS;
}

EFI_STATUS DUViewDestroy(DUView *view) {
  if (!Alive(view)) return EFI_INVALID_PARAMETER;
  // From here on deferred calls that name the view find nothing.
  UIHandleRetire(view->handle);
  view->handle = kUIHandleNone;
  if (view->destroy) view->destroy(view);
  if (view->screen) {
    DUScreenDropResponder(view->screen, view);
    ListRemove(&view->screenLink);
    view->screen = nullptr;
  }
  DUViewRemoveConstraints(view);
  if (view->animation && view->animationHooks && view->animationHooks->free) view->animationHooks->free(view);
  DUImageCacheFree(&view->cache);
  FreePoolIfAny(view->pixels);
  view->pixels = nullptr;
  view->kind = kDUViewKindDestroyed;
  FreePoolIfAny(view);
  return EFI_SUCCESS;
}

EFI_STATUS DUViewSetFrame(DUView *view, DURect frame) {
  if (!Alive(view)) return EFI_INVALID_PARAMETER;
  if (DURectEqual(&view->frame, &frame)) return EFI_SUCCESS;
  DUViewDamage(view);
  view->frame = frame;
  DUViewDamage(view);
  view->dirty = true;
  DUViewRepositionPinned(view);
  return EFI_SUCCESS;
}

EFI_STATUS DUViewSetOrigin(DUView *view, DUPoint origin) {
  if (!Alive(view)) return EFI_INVALID_PARAMETER;
  if (view->animation && view->animationHooks && view->animationHooks->setOrigin)
    return view->animationHooks->setOrigin(view, origin);
  if (view->frame.x != origin.x || view->frame.y != origin.y) {
    if (view->moved) view->moved(view, origin);
    DUViewDamage(view);
    view->frame.x = origin.x;
    view->frame.y = origin.y;
    DUViewDamage(view);
    view->dirty = true;
    DUViewRepositionPinned(view);
  }
  if (view->child && view->child != view) DUViewSetOrigin(view->child, origin);
  return EFI_SUCCESS;
}

EFI_STATUS DUViewSetVisible(DUView *view, BOOLEAN visible) {
  if (!Alive(view)) return EFI_INVALID_PARAMETER;
  visible = visible ? true : false;
  if (view->visibilityChanged) {
    EFI_STATUS status = view->visibilityChanged(view, visible);
    if (EFI_ERROR(status)) return status;
  }
  if (view->visible == visible) return EFI_SUCCESS;
  view->visible = visible;
  DUViewDamage(view);
  view->dirty = true;
  DUViewForEachPinned(view, MarkDirtyPinned, &visible);
  return EFI_SUCCESS;
}

EFI_STATUS DUViewSetTransparency(DUView *view, UINT8 transparency) {
  if (!Alive(view)) return EFI_INVALID_PARAMETER;
  if (view->animation && view->animationHooks && view->animationHooks->setTransparency)
    return view->animationHooks->setTransparency(view, transparency);
  if (view->transparencyChanged) view->transparencyChanged(view, transparency);
  view->transparency = transparency;
  DUViewDamage(view);
  view->dirty = true;
  DUViewForEachPinned(view, FadePinned, &transparency);
  return EFI_SUCCESS;
}

EFI_STATUS DUViewSetZOrder(DUView *view, INT32 zOrder) {
  if (!Alive(view) || zOrder < kDUZOrderMin || zOrder > kDUZOrderMax) return EFI_INVALID_PARAMETER;
  view->zOrder = zOrder;
  view->dirty = true;
  DUScreen *screen = view->screen;
  if (!screen) return EFI_SUCCESS;
  // Re-inserted at its new place; the responder record keeps its own place in the responder list.
  ListRemove(&view->screenLink);
  for (ListEntry *e = ListNext(&screen->views); e != &screen->views; e = ListNext(e)) {
    if (LIST_RECORD(e, DUView, screenLink)->zOrder > zOrder) {
      ListInsertTail(e, &view->screenLink);
      return EFI_SUCCESS;
    }
  }
  ListInsertTail(&screen->views, &view->screenLink);
  return EFI_SUCCESS;
}

EFI_STATUS DUViewSetKind(DUView *view, UINT32 kind) {
  if (!Alive(view) || kind > kDUViewKindMax) return EFI_INVALID_PARAMETER;
  view->kind = kind;
  return EFI_SUCCESS;
}

EFI_STATUS DUViewSetCallbacks(DUView *view, DUViewDrawCallback draw, DUViewDestroyCallback destroy,
                              DUViewVisibilityCallback visibility, VOID *userData) {
  if (!Alive(view)) return EFI_INVALID_PARAMETER;
  if (draw) view->draw = draw;
  if (destroy) view->destroy = destroy;
  if (visibility) view->visibilityChanged = visibility;
  view->userData = userData;
  return EFI_SUCCESS;
}

EFI_STATUS DUViewSetNeedsDisplay(DUView *view) {
  if (!Alive(view)) return EFI_INVALID_PARAMETER;
  view->dirty = true;
  if (view->screen) return DUScreenDraw(view->screen);
  return EFI_SUCCESS;
}

UINTN DUViewSwapImageWithImage(DUView *view, DUPixel *pixels, DUSize size, UINT64 imageKey) {
  if (!view) return UI_ERROR_LOG("view is NULL, impossible to swap buffer");
  if (!pixels) return UI_ERROR_LOG("buffer is NULL, impossible to swap buffer");
  if (size.width != view->imageSize.width || size.height != view->imageSize.height)
    return UI_ERROR_LOG("View swap only works for images with same dimension");
  view->pixels = pixels;
  view->imageKey = imageKey;
  view->imageSize = size;
  view->dirty = true;
  return 0;
}

EFI_STATUS DUViewDrawPixels(DUView *view, const DURect *damage, DUPixel *screen, DUSize screenSize) {
  if (!view || !damage || !screen) return EFI_INVALID_PARAMETER;
  if (!view->pixels) return EFI_NOT_FOUND;
  view->cache.key = view->imageKey;
  return DUCompositePixelBuffers(screen, screenSize, damage, view->pixels, view->imageSize, {view->frame.x, view->frame.y},
                                 view->transparency, &view->cache);
}
