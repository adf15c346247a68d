// Drawing the carousel: one frame of a draw operation into the view's buffer, with the magic pockets and the
// arrows when the strip can be paged.
#include "lib/ui_error_log.h"
#include "ui/drawing/compositing.h"
#include "ui/drawing/view_buffer.h"
#include "ui/widgets/users_carousel.h"

namespace {

struct Canvas {
  DUPixel *pixels;
  DUSize size;
  DURect all;
};

BOOLEAN Composite(const Canvas &canvas, const DUPixel *picture, DUSize size, DUPoint at, UINT8 transparency) {
  if (!picture) return true;
  EFI_STATUS status =
      DUCompositePixelBuffers(canvas.pixels, canvas.size, &canvas.all, picture, size, at, transparency, nullptr);
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) {
    UI_ERROR_LOG("%s DUCompositePixelBuffers failed with err: %d", "_UICarouselViewDrawTile", static_cast<INT32>(status));
    return false;
  }
  return true;
}

INT32 Pitch(const UICarouselView *c) { return c->info.tileSize.width + c->info.tileSpacing; }

INT32 ListX(const UICarouselView *c, INT32 index) {
  return c->list.x + c->info.tileSpacing + c->info.tileSize.width / 2 + index * Pitch(c) + c->scrollOffset;
}

// The tile's picture for the operation: the keyboard-highlighted pair or the normal one, pressed or not.
const DUPixel *TilePicture(const UICarouselView *c, INT32 index, INT32 op) {
  const UICarouselTile &tile = c->tiles[index];
  BOOLEAN highlighted = index == c->keyboardHighlighted && op != kUICarouselDrawCenterFadeIn &&
                        op != kUICarouselDrawCenterFadeOut;
  BOOLEAN pressed = (op == kUICarouselDrawTilesList && c->pointerState == kUICarouselPointerTile && index == c->selected) ||
                    op == kUICarouselDrawCenterTile;
  UINT32 which = (highlighted ? kUICarouselPictureHighlighted : kUICarouselPictureNormal) + (pressed ? 1 : 0);
  const DUPixel *picture = tile.pictures[which];
  return picture ? picture : tile.pictures[kUICarouselPictureNormal];
}

BOOLEAN DrawTile(const Canvas &canvas, const UICarouselView *c, INT32 index, INT32 op, INT32 x, UINT8 t) {
  const UICarouselTile &tile = c->tiles[index];
  DUSize size = tile.size.width > 0 ? tile.size : c->info.tileSize;
  // Tiles wholly outside the list area are skipped.
  if (x + size.width <= c->list.x || x >= c->list.x + c->list.width) return true;
  return Composite(canvas, TilePicture(c, index, op), size, {x, c->list.y}, t);
}

BOOLEAN DrawSelectedOverlay(const Canvas &canvas, const UICarouselView *c, INT32 x) {
  const UICarouselTile &tile = c->tiles[c->selected];
  DUSize size = tile.size.width > 0 ? tile.size : c->info.tileSize;
  BOOLEAN pressed = c->centerPressed && c->centerPressedInside;
  const DUPixel *picture = tile.pictures[pressed ? kUICarouselPictureSelectedPressed : kUICarouselPictureSelected];
  if (!picture) picture = tile.pictures[kUICarouselPictureSelected];
  return Composite(canvas, picture, size, {x, c->list.y}, 0);
}

VOID _UICarouselViewDrawMagicPocketsIfNeeded(const Canvas &canvas, const UICarouselView *c, UINT8 t) {
  INT32 middle = c->list.y + c->list.height / 2 + 20;
  if (c->scrollOffset < 0 && c->shadowLeft) {
    DUPoint at = {c->list.x, middle - c->shadowLeftSize.height / 2};
    if (EFI_ERROR(DUCompositePixelBuffers(canvas.pixels, canvas.size, &canvas.all, c->shadowLeft, c->shadowLeftSize,
                                          at, t, nullptr)))
      UI_ERROR_LOG("failure to draw left magic pocket");
  }
  if (c->scrollOffset > c->minimumOffset && c->shadowRight) {
    DUPoint at = {c->list.x + c->list.width - c->shadowRightSize.width, middle - c->shadowRightSize.height / 2};
    if (EFI_ERROR(DUCompositePixelBuffers(canvas.pixels, canvas.size, &canvas.all, c->shadowRight,
                                          c->shadowRightSize, at, t, nullptr)))
      UI_ERROR_LOG("failure to draw right magic pocket");
  }
}

VOID _UICarouselViewDrawArrowsIfNeeded(const Canvas &canvas, const UICarouselView *c, UINT8 t) {
  if (c->state != UICarouselViewListState) return;
  if (c->scrollOffset < 0) {
    if (!c->prevImages[0]) {
      UI_ERROR_LOG("tilesInfo->goPrevUpImage is NULL");
    } else {
      BOOLEAN down = c->pointerState == kUICarouselPointerPrevious && c->prevImages[1];
      DURect area = _UICarouselViewArrowRect(c, false);
      Composite(canvas, c->prevImages[down ? 1 : 0], c->info.goPrevSize, {area.x, area.y}, t);
    }
  }
  if (c->scrollOffset > c->minimumOffset) {
    if (!c->nextImages[0]) {
      UI_ERROR_LOG("tilesInfo->goNextUpImage is NULL");
    } else {
      BOOLEAN down = c->pointerState == kUICarouselPointerNext && c->nextImages[1];
      DURect area = _UICarouselViewArrowRect(c, true);
      Composite(canvas, c->nextImages[down ? 1 : 0], c->info.goNextSize, {area.x, area.y}, t);
    }
  }
}

}  // namespace

DURect _UICarouselViewArrowRect(const UICarouselView *c, BOOLEAN next) {
  DUSize size = next ? c->info.goNextSize : c->info.goPrevSize;
  INT32 areaWidth = c->list.x;
  INT32 areaX = next ? c->list.x + c->list.width : 0;
  INT32 middle = c->list.y + c->list.height / 2;
  return DURectMake(areaX + (areaWidth - size.width) / 2, middle - size.height / 2, size.width, size.height);
}

BOOLEAN _UICarouselViewArrowShown(const UICarouselView *c, BOOLEAN next) {
  if (c->state != UICarouselViewListState) return false;
  return next ? c->scrollOffset > c->minimumOffset && c->nextImages[0] : c->scrollOffset < 0 && c->prevImages[0];
}

UINT8 _UICarouselViewTransparency(INT32 operation, UINT32 frame, UINT32 numOfFrames) {
  UINT32 t = numOfFrames ? frame * 255 / numOfFrames : 0;
  if (t > 255) t = 255;
  switch (operation) {
    case kUICarouselDrawTilesList:
    case kUICarouselDrawCenterTile:
      return 0;
    case kUICarouselDrawSelectInPlace:
    case kUICarouselDrawListFadeOut:
    case kUICarouselDrawCenterFadeOut:
      return static_cast<UINT8>(t);
    case kUICarouselDrawDeselectInPlace:
    case kUICarouselDrawListFadeIn:
    case kUICarouselDrawCenterFadeIn:
      return numOfFrames ? static_cast<UINT8>(255 - t) : 0;
    default:
      UI_ERROR_LOG("Unknown drawOperation");
      return 0;
  }
}

UINTN _UICarouselViewDrawFrame(DUView *view, INT32 op, UINT32 frame, UINT32 numOfFrames) {
  UICarouselView *c = UICarouselViewRecord(view);
  if (!c || !view->pixels) return UI_ERROR_LOG("carouselView is NULL");
  if (op < kUICarouselDrawTilesList || op > kUICarouselDrawCenterFadeOut)
    return UI_ERROR_LOG("Unknown drawOperation: %d", op);
  if (op == kUICarouselDrawTilesList && numOfFrames > 0)
    return UI_ERROR_LOG("Inconsitency (numOfFrames > 0) but drawOperation is DrawTilesList");
  if (frame > numOfFrames) return UI_ERROR_LOG("impossible to have (frame_i > numOfFrames)");
  BOOLEAN centreOps = op == kUICarouselDrawCenterTile || op == kUICarouselDrawCenterFadeIn ||
                      op == kUICarouselDrawCenterFadeOut;
  if ((centreOps || op == kUICarouselDrawSelectInPlace || op == kUICarouselDrawDeselectInPlace) &&
      (c->selected < 0 || c->selected >= static_cast<INT32>(c->info.tileCount)))
    return UI_ERROR_LOG("No tile is selected");

  UINT8 t = _UICarouselViewTransparency(op, frame, numOfFrames);
  Canvas canvas = {view->pixels, view->imageSize, DURectMake(0, 0, view->imageSize.width, view->imageSize.height)};
  DUViewClearImage(view);
  INT32 centre = view->frame.width / 2 - c->info.tileSize.width / 2;
  INT32 count = static_cast<INT32>(c->info.tileCount);
  UINTN result = 0;

  if (centreOps) {
    if (!DrawTile(canvas, c, c->selected, op, centre, op == kUICarouselDrawCenterTile ? 0 : t)) result = 1;
    if (op == kUICarouselDrawCenterTile && !DrawSelectedOverlay(canvas, c, centre)) result = 1;
  } else {
    // The other tiles fade against the selected one in the in-place operations.
    UINT8 others = t;
    for (INT32 i = 0; i < count; i++) {
      if (i == c->selected) continue;  // drawn last, on top
      if (!DrawTile(canvas, c, i, op, ListX(c, i), others)) result = 1;
    }
    if (c->selected >= 0 && c->selected < count) {
      INT32 x = ListX(c, c->selected);
      UINT8 own = t;
      BOOLEAN overlay = false;
      if (op == kUICarouselDrawSelectInPlace) {
        own = 0;
        overlay = frame * 2 >= numOfFrames;
      } else if (op == kUICarouselDrawDeselectInPlace) {
        own = 0;
        x = centre + static_cast<INT32>((static_cast<INT64>(x - centre) * frame) / (numOfFrames ? numOfFrames : 1));
        overlay = frame * 2 < numOfFrames;
      }
      if (!DrawTile(canvas, c, c->selected, op, x, own)) result = 1;
      if (overlay && !DrawSelectedOverlay(canvas, c, x)) result = 1;
    }
  }

  // The strip shows only through the list area.
  DUPixel clear = DUColor(0, 0, 0, 255);
  DUFillBufferRect(clear, canvas.pixels, canvas.size, DURectMake(0, 0, c->list.x, canvas.size.height));
  DUFillBufferRect(clear, canvas.pixels, canvas.size,
                   DURectMake(c->list.x + c->list.width, 0, canvas.size.width - c->list.x - c->list.width,
                              canvas.size.height));
  if (op == kUICarouselDrawTilesList || op == kUICarouselDrawDeselectInPlace || op == kUICarouselDrawListFadeIn ||
      op == kUICarouselDrawListFadeOut) {
    _UICarouselViewDrawMagicPocketsIfNeeded(canvas, c, t);
    _UICarouselViewDrawArrowsIfNeeded(canvas, c, t);
  }
  return result;
}
