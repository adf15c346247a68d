#include "ui/widgets/message_ribbon.h"

#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "ui/drawing/compositing.h"
#include "ui/drawing/screen.h"

namespace {

VOID DestroyRibbon(DUView *view) {
  UIMessageRibbon *ribbon = static_cast<UIMessageRibbon *>(view->userData);
  if (!ribbon) return;
  FreePoolIfAny(ribbon->band);
  FreePoolIfAny(ribbon->text);
  FreePoolIfAny(ribbon);
  view->userData = nullptr;
}

BOOLEAN Present(const DUPixel *pixels, DUSize size) { return pixels && size.width > 0 && size.height > 0; }

VOID Composite(DUPixel *dst, DUSize dstSize, const DUPixel *src, DUSize srcSize, DUPoint at) {
  DURect clip = DURectMake(0, 0, dstSize.width, dstSize.height);
  DUCompositePixelBuffers(dst, dstSize, &clip, src, srcSize, at, 0, nullptr);
}

// The band: ribbon colour, the middle tile across, the left cap at the left edge and the right cap at the
// bottom right, each cap's area cleared to the colour first so that the tile does not show through it.
DUPixel *BuildBand(const UIMessageRibbon *ribbon, DUSize size) {
  UINTN count = static_cast<UINTN>(size.width) * static_cast<UINTN>(size.height);
  DUPixel *band = static_cast<DUPixel *>(AllocatePoolUntracked(count * sizeof(DUPixel)));
  if (!band) return nullptr;
  DURect all = DURectMake(0, 0, size.width, size.height);
  DUFillBufferRect(ribbon->colour, band, size, all);
  const UIRibbonImages &im = ribbon->images;
  if (Present(im.middle, im.middleSize))
    for (INT32 x = 0; x < size.width; x += im.middleSize.width) Composite(band, size, im.middle, im.middleSize, {x, 0});
  if (Present(im.leftCap, im.leftCapSize)) {
    DUFillBufferRect(ribbon->colour, band, size, DURectMake(0, 0, im.leftCapSize.width, im.leftCapSize.height));
    Composite(band, size, im.leftCap, im.leftCapSize, {0, 0});
  }
  if (Present(im.rightCap, im.rightCapSize)) {
    DUPoint at = {size.width - im.rightCapSize.width, size.height - im.rightCapSize.height};
    DUFillBufferRect(ribbon->colour, band, size,
                     DURectMake(at.x, at.y, im.rightCapSize.width, im.rightCapSize.height));
    Composite(band, size, im.rightCap, im.rightCapSize, at);
  }
  return band;
}

}  // namespace

UIMessageRibbon *UIMessageRibbonRecord(DUView *view) {
  return view && view->kind == kDUViewKindTextLabel && view->destroy == DestroyRibbon
             ? static_cast<UIMessageRibbon *>(view->userData)
             : nullptr;
}

UINTN UIMessageRibbonCreate(DUView **out, DURect frame, const UIRibbonImages *images, DUPixel colour, Fixed lineHeight,
                            UINT32 lines, INT32 topMargin) {
  if (!out || !images) return UI_ERROR_LOG("out or images is NULL");
  *out = nullptr;
  if (frame.width <= 0 || frame.height <= 0) return UI_ERROR_LOG("ribbon frame is empty");
  UIMessageRibbon *ribbon = static_cast<UIMessageRibbon *>(AllocateZeroPool(sizeof(UIMessageRibbon)));
  UINTN count = static_cast<UINTN>(frame.width) * static_cast<UINTN>(frame.height);
  DUPixel *pixels = static_cast<DUPixel *>(AllocateZeroPool(count * sizeof(DUPixel)));
  DUView *view = nullptr;
  if (!ribbon || !pixels || DUViewCreate(&view, frame) != EFI_SUCCESS) {
    FreePoolIfAny(ribbon);
    FreePoolIfAny(pixels);
    return UI_ERROR_LOG("no memory for the message ribbon");
  }
  ribbon->images = *images;
  ribbon->colour = colour;
  ribbon->lineHeight = lineHeight;
  ribbon->lines = lines;
  ribbon->topMargin = topMargin;
  view->pixels = pixels;
  view->imageSize = {.height = frame.height, .width = frame.width};
  DUViewSetKind(view, kDUViewKindTextLabel);
  DUViewSetCallbacks(view, nullptr, DestroyRibbon, nullptr, ribbon);
  *out = view;
  return 0;
}

DURect _RibbonLayout(const UIMessageRibbon *ribbon, DUSize viewSize) {
  // The text block: lines of lineHeight, never lower than the left cap below its margin.
  Fixed block = FixedMulInt(ribbon->lineHeight, static_cast<INT32>(ribbon->lines));
  Fixed least = FixedFromInt(ribbon->images.leftCapSize.height + ribbon->topMargin);
  if (block < least) block = least;
  INT32 height = FixedToInt(block + kFixedOne - 1);  // a partial pixel row still needs the row
  if (height > viewSize.height) height = viewSize.height;
  // Centred; an odd leftover puts the extra row below.
  INT32 top = (viewSize.height - height) / 2;
  return DURectMake(0, top, viewSize.width, height);
}

UINTN RibbonDraw(DUView *view) {
  UIMessageRibbon *ribbon = UIMessageRibbonRecord(view);
  if (!ribbon || !view->pixels) return UI_ERROR_LOG("view is not a message ribbon");
  DUSize size = view->imageSize;
  DUFillBufferRect(DUColor(0, 0, 0, 255), view->pixels, size, DURectMake(0, 0, size.width, size.height));
  const UIRibbonImages &im = ribbon->images;
  if (Present(im.background, im.backgroundSize))
    for (INT32 y = 0; y < size.height; y += im.backgroundSize.height)
      Composite(view->pixels, size, im.background, im.backgroundSize, {0, y});
  ribbon->layout = _RibbonLayout(ribbon, size);
  DUSize bandSize = {.height = ribbon->layout.height, .width = ribbon->layout.width};
  if (!ribbon->band || ribbon->bandSize.width != bandSize.width || ribbon->bandSize.height != bandSize.height) {
    FreePoolIfAny(ribbon->band);
    ribbon->band = BuildBand(ribbon, bandSize);
    ribbon->bandSize = ribbon->band ? bandSize : DUSize{0, 0};
    if (!ribbon->band) return UI_ERROR_LOG("no memory for the ribbon band");
  }
  Composite(view->pixels, size, ribbon->band, ribbon->bandSize, {ribbon->layout.x, ribbon->layout.y});
  if (Present(ribbon->text, ribbon->textSize)) {
    DUPoint at = {ribbon->layout.x + (ribbon->layout.width - ribbon->textSize.width) / 2,
                  ribbon->layout.y + (ribbon->layout.height - ribbon->textSize.height) / 2};
    Composite(view->pixels, size, ribbon->text, ribbon->textSize, at);
  }
  view->imageKey++;
  return 0;
}

UINTN UIMessageRibbonSetText(DUView *view, DUPixel *pixels, DUSize size) {
  UIMessageRibbon *ribbon = UIMessageRibbonRecord(view);
  if (!ribbon) return UI_ERROR_LOG("view is not a message ribbon");
  FreePoolIfAny(ribbon->text);
  ribbon->text = pixels;
  ribbon->textSize = pixels ? size : DUSize{0, 0};
  return 0;
}

UINTN RibbonRedraw(DUView *view) {
  if (RibbonDraw(view) != 0) return 1;
  DUViewSetNeedsDisplay(view);  // draws the screen the view is on
  return 0;
}
