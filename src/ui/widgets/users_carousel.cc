// The carousel's record, geometry, paging and the select and deselect animations.
#include "ui/widgets/users_carousel.h"

#include "lib/fixed_point.h"
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "ui/drawing/screen.h"
#include "ui/drawing/view_buffer.h"
#include "ui/events/run_loop.h"

namespace {

UINT32 gAnimationFactor = 1;

INT32 Pitch(const UICarouselView *c) { return c->info.tileSize.width + c->info.tileSpacing; }

VOID FreeRecord(UICarouselView *c) {
  if (!c) return;
  FreePoolIfAny(c->tiles);
  for (UINT32 i = 0; i < 2; i++) {
    FreePoolIfAny(c->prevImages[i]);
    FreePoolIfAny(c->nextImages[i]);
  }
  FreePoolIfAny(c->shadowLeft);
  FreePoolIfAny(c->shadowRight);
  FreePoolIfAny(c);
}

VOID DestroyCarousel(DUView *view) {
  FreeRecord(static_cast<UICarouselView *>(view->userData));
  view->userData = nullptr;
}

VOID DrawScreen(DUView *view) {
  if (view->screen) DUScreenDraw(view->screen);
}

// The x of a tile's left edge at its list position, in view coordinates.
INT32 ListX(const UICarouselView *c, INT32 index) {
  return c->list.x + c->info.tileSpacing + c->info.tileSize.width / 2 + index * Pitch(c) + c->scrollOffset;
}

INT32 CenterX(const DUView *view, const UICarouselView *c) { return view->frame.width / 2 - c->info.tileSize.width / 2; }

// Scrolls to the target offset (clamped): 10k frames, each waiting 1000 / (15k) ms.
UINTN ScrollTo(DUView *view, UICarouselView *c, INT32 target) {
  if (target < c->minimumOffset) target = c->minimumOffset;
  if (target > 0) target = 0;
  INT32 start = c->scrollOffset;
  if (target == start) return 1;
  UINT32 k = gAnimationFactor;
  UINT32 frames = 10 * k;
  UINT32 pause = 1000 / (15 * k);
  for (UINT32 i = 1; i < frames; i++) {
    c->scrollOffset = start + FixedToInt(FixedMulInt(FixedRatio(static_cast<INT32>(i), static_cast<INT32>(frames)),
                                                      target - start));
    _UICarouselViewDrawFrame(view, kUICarouselDrawTilesList, 0, 0);
    DUViewMarkDirty(view);
    RunLoopDrawAndSleep(view->screen, pause);
  }
  c->scrollOffset = target;
  _UICarouselViewDrawFrame(view, kUICarouselDrawTilesList, 0, 0);
  DUViewMarkDirty(view);
  DrawScreen(view);
  return 0;
}

// Runs frames 1..n of the operation back to back; the callback fires at frame `fireAt` (0: never).
VOID RunFrames(DUView *view, UICarouselView *c, INT32 operation, UINT32 n, UINT32 fireAt) {
  for (UINT32 f = 1; f <= n; f++) {
    _UICarouselViewDrawFrame(view, operation, f, n);
    DUViewMarkDirty(view);
    DrawScreen(view);
    if (f == fireAt && c->info.selectionChanged)
      c->info.selectionChanged(view, c->selected, c->info.selectionChangedContext);
  }
}

}  // namespace

VOID UICarouselSetAnimationFactor(UINT32 factor) {
  if (factor == 0) factor = 1;
  if (factor > kUICarouselMaxAnimationFactor) factor = kUICarouselMaxAnimationFactor;
  gAnimationFactor = factor;
}

UINT32 UICarouselAnimationFactor() { return gAnimationFactor; }

UICarouselView *UICarouselViewRecord(DUView *view) {
  return view ? static_cast<UICarouselView *>(view->userData) : nullptr;
}

UINTN UICarouselViewCreate(DUView **carouselView, const UICarouselInfo *info, const UICarouselShadows *shadows) {
  if (!carouselView) return UI_ERROR_LOG("No carouselView given as argument");
  *carouselView = nullptr;
  if (!info) return UI_ERROR_LOG("No info given as argument");
  if (info->tileCount == 0 || !info->tiles || info->tileSize.width <= 0 || info->tileSize.height <= 0 ||
      info->visibleTiles <= 0 || info->tileSpacing < 0 || info->tileCount > 0x10000)
    return UI_ERROR_LOG("No info given as argument");

  UICarouselView *c = static_cast<UICarouselView *>(AllocateZeroPool(sizeof(UICarouselView)));
  if (!c) return UI_ERROR_LOG("DUViewCreate failed");
  c->info = *info;
  c->tiles = static_cast<UICarouselTile *>(AllocateCopyPool(sizeof(UICarouselTile) * info->tileCount, info->tiles));
  c->info.tiles = c->tiles;
  c->prevImages[0] = DUPixelsCopy(info->goPrevUpImage, info->goPrevSize);
  c->prevImages[1] = DUPixelsCopy(info->goPrevDownImage, info->goPrevSize);
  c->nextImages[0] = DUPixelsCopy(info->goNextUpImage, info->goNextSize);
  c->nextImages[1] = DUPixelsCopy(info->goNextDownImage, info->goNextSize);
  if (shadows) {
    c->shadowLeft = DUPixelsCopy(shadows->left, shadows->leftSize);
    c->shadowLeftSize = shadows->leftSize;
    c->shadowRight = DUPixelsCopy(shadows->right, shadows->rightSize);
    c->shadowRightSize = shadows->rightSize;
  }
  c->selected = -1;
  c->keyboardHighlighted = -1;
  c->state = UICarouselViewListState;
  c->lastOperation = kUICarouselDrawTilesList;
  if (!c->tiles) {
    FreeRecord(c);
    return UI_ERROR_LOG("DUViewCreate failed");
  }

  BOOLEAN dense = DUGetDoubleDensity();
  INT32 visible = c->info.visibleTiles;
  INT32 count = static_cast<INT32>(c->info.tileCount);
  INT32 width = (dense ? 400 : 200) + (visible + 1) * Pitch(c);
  INT32 height = dense ? 320 : 160;
  if (c->info.tileSize.height > height) height = c->info.tileSize.height;
  INT32 shown = visible < count ? visible : count;
  c->list.width = (shown + 1) * Pitch(c);
  c->list.height = c->info.tileSize.height;
  c->list.x = (width - c->list.width) / 2;
  c->list.y = height / 2 - c->info.tileSize.height / 2;
  c->minimumOffset = count > visible ? -Pitch(c) * (count - visible) : 0;

  DUView *view = nullptr;
  if (DUViewCreate(&view, DURectMake(0, 0, width, height)) != EFI_SUCCESS) {
    FreeRecord(c);
    return UI_ERROR_LOG("DUViewCreate failed");
  }
  if (DUViewResizeImage(view, {height, width}) != EFI_SUCCESS) {
    DUViewDestroy(view);
    FreeRecord(c);
    return UI_ERROR_LOG("DUViewSetFrame failed");
  }
  view->userData = c;
  view->destroy = DestroyCarousel;
  _UICarouselViewDrawFrame(view, kUICarouselDrawTilesList, 0, 0);
  *carouselView = view;
  return 0;
}

DURect UICarouselViewTileRect(DUView *view, INT32 index) {
  UICarouselView *c = UICarouselViewRecord(view);
  if (!c) return DURectMake(0, 0, 0, 0);
  INT32 last = static_cast<INT32>(c->info.tileCount) - 1;
  if (index < 0 || index > last) {
    UI_ERROR_LOG("tile index (%d) out of bounds [0..%d]", index, last);
    return DURectMake(0, 0, 0, 0);
  }
  return DURectMake(ListX(c, index), c->list.y, c->info.tileSize.width, c->info.tileSize.height);
}

UINTN UICarouselViewScrollBack(DUView *view) {
  UICarouselView *c = UICarouselViewRecord(view);
  if (!c) return UI_ERROR_LOG("carouselView is NULL");
  if (c->state != UICarouselViewListState)
    return UI_ERROR_LOG("cannot scroll back: (userData->state != UICarouselViewListState)");
  return ScrollTo(view, c, c->scrollOffset + c->info.visibleTiles * Pitch(c));
}

UINTN UICarouselViewScrollForward(DUView *view) {
  UICarouselView *c = UICarouselViewRecord(view);
  if (!c) return UI_ERROR_LOG("carouselView is NULL");
  if (c->state != UICarouselViewListState)
    return UI_ERROR_LOG("cannot scroll forward: (userData->state != UICarouselViewListState)");
  return ScrollTo(view, c, c->scrollOffset - c->info.visibleTiles * Pitch(c));
}

UINTN UICarouselViewScrollToTile(DUView *view, INT32 index) {
  UICarouselView *c = UICarouselViewRecord(view);
  if (!c) return UI_ERROR_LOG("carouselView is NULL");
  if (index < 0 || index >= static_cast<INT32>(c->info.tileCount) || c->state != UICarouselViewListState) return 1;
  INT32 pitch = Pitch(c);
  INT32 first = -c->scrollOffset / pitch;
  INT32 visible = c->info.visibleTiles;
  if (index >= first && index < first + visible) return 0;
  INT32 page = index / visible;
  return ScrollTo(view, c, -page * visible * pitch);
}

UINTN UICarouselViewSetKeyboardSelectionIndex(DUView *view, INT32 index) {
  UICarouselView *c = UICarouselViewRecord(view);
  if (!c) return UI_ERROR_LOG("carouselView is NULL");
  if (index < -1 || index >= static_cast<INT32>(c->info.tileCount)) return UI_ERROR_LOG("Invalid new selection %d", index);
  c->keyboardHighlighted = index;
  if (index >= 0) UICarouselViewScrollToTile(view, index);
  _UICarouselViewDrawFrame(view, c->lastOperation, 0, 0);
  DUViewMarkDirty(view);
  return 0;
}

INT32 UICarouselViewKeyboardSelectionIndex(DUView *view) {
  UICarouselView *c = UICarouselViewRecord(view);
  return c ? c->keyboardHighlighted : -1;
}

INT32 UICarouselViewSelectedIndex(DUView *view) {
  UICarouselView *c = UICarouselViewRecord(view);
  return c && c->state != UICarouselViewListState ? c->selected : -1;
}

UINTN UICarouselViewSelectTile(DUView *view, INT32 index, BOOLEAN animate) {
  UICarouselView *c = UICarouselViewRecord(view);
  if (!c) return UI_ERROR_LOG("carouselView is NULL");
  if (index < 0 || index >= static_cast<INT32>(c->info.tileCount)) return UI_ERROR_LOG("Invalid new selection %d", index);
  UICarouselViewScrollToTile(view, index);
  c->selected = index;
  c->pointerState = kUICarouselPointerIdle;
  UINT32 k = gAnimationFactor;
  UINT32 n = 8 * k;
  BOOLEAN inPlace = ListX(c, index) == CenterX(view, c);
  if (!animate || c->info.tileCount == 1) {
    // Without the animation the select draw shows at once, wherever the tile sits.
    INT32 op = kUICarouselDrawSelectInPlace;
    _UICarouselViewDrawFrame(view, op, n, n);
    DUViewMarkDirty(view);
    if (c->info.selectionChanged) c->info.selectionChanged(view, index, c->info.selectionChangedContext);
    c->lastOperation = op;
  } else if (inPlace) {
    RunFrames(view, c, kUICarouselDrawSelectInPlace, n, 3 * k);
    c->lastOperation = kUICarouselDrawSelectInPlace;
  } else {
    RunFrames(view, c, kUICarouselDrawListFadeOut, n, 0);
    RunFrames(view, c, kUICarouselDrawCenterFadeIn, n, 3 * k);
    c->lastOperation = kUICarouselDrawCenterFadeIn;
  }
  c->state = UICarouselViewCenteredState;
  return 0;
}

UINTN UICarouselViewDeselect(DUView *view, BOOLEAN animate) {
  UICarouselView *c = UICarouselViewRecord(view);
  if (!c) return UI_ERROR_LOG("carouselView is NULL");
  if (c->state == UICarouselViewListState) return 0;
  UINT32 n = 8 * gAnimationFactor;
  if (animate && c->selected >= 0 && c->info.tileCount > 1) {
    if (ListX(c, c->selected) == CenterX(view, c)) {
      RunFrames(view, c, kUICarouselDrawDeselectInPlace, n, 0);
    } else {
      RunFrames(view, c, kUICarouselDrawCenterFadeOut, n, 0);
      RunFrames(view, c, kUICarouselDrawListFadeIn, n, 0);
    }
  }
  c->state = UICarouselViewListState;
  c->selected = -1;
  c->centerPressed = false;
  c->pointerState = kUICarouselPointerIdle;
  c->lastOperation = kUICarouselDrawTilesList;
  _UICarouselViewDrawFrame(view, kUICarouselDrawTilesList, 0, 0);
  DUViewMarkDirty(view);
  DrawScreen(view);
  return 0;
}
