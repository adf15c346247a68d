#include "ui/widgets/popover.h"

#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "ui/drawing/compositing.h"
#include "ui/drawing/screen.h"
#include "ui/drawing/view_buffer.h"
#include "ui/events/responder.h"
#include "ui/events/run_loop.h"

namespace {

constexpr UINT32 kPopoverEventMask = 111;

struct Margins {
  INT32 top, between, bottom;
};
Margins PopoverMargins() { return DUGetDoubleDensity() ? Margins{60, 52, 50} : Margins{30, 26, 25}; }

// The gap below item i: its own, the middle margin when it gives none, nothing below the last item (the bottom
// margin follows it).
INT32 GapAfter(const UIPopoverInfo &info, UINT32 i, const Margins &m) {
  if (i + 1 >= info.itemCount) return 0;
  INT32 space = info.items[i].spaceAfter;
  return space == 0 ? m.between : space < 0 ? 0 : space;
}

// Frame pieces are copied, not composited: their soft edges keep their own transparency over the screen.
VOID CopyInto(DUPixel *dst, DUSize dstSize, const DUPixel *src, DUSize srcSize, DUPoint at, INT32 maxHeight) {
  if (!src) return;
  for (INT32 y = 0; y < srcSize.height && y < maxHeight; y++) {
    INT32 dy = at.y + y;
    if (dy < 0 || dy >= dstSize.height) continue;
    for (INT32 x = 0; x < srcSize.width; x++) {
      INT32 dx = at.x + x;
      if (dx < 0 || dx >= dstSize.width) continue;
      dst[static_cast<UINTN>(dy) * dstSize.width + dx] = src[static_cast<UINTN>(y) * srcSize.width + x];
    }
  }
}

VOID Destroy(DUView *view) {
  UIPopover *p = static_cast<UIPopover *>(view->userData);
  if (p && p->info.ownsImages) UIPopoverFreeImages(&p->info);
  FreePoolIfAny(view->userData);
  view->userData = nullptr;
}

UINT64 _UIPopoverFireDeferredCallback(RunLoop *, UINT64 v, UINT64 item) {
  DUView *view = static_cast<DUView *>(UIHandleResolve(v));
  if (!view) return 0;  // destroyed since the post
  UIPopover *p = UIPopoverRecord(view);
  if (!p || item >= p->info.itemCount) return 1;
  const UIPopoverItem &it = p->info.items[item];
  if (it.callback) it.callback(view, static_cast<UINT32>(item), it.context);
  return 0;
}

INT32 ItemAt(UIPopover *p, DUPoint at) {
  for (UINT32 i = 0; i < p->info.itemCount; i++)
    if (p->info.items[i].callback && DURectContainsPoint(&p->itemRects[i], at)) return static_cast<INT32>(i);
  return -1;
}

VOID Redraw(DUView *view) {
  _UIPopoverDrawFrame(view);
  if (view->screen) DUScreenDraw(view->screen);
}

}  // namespace

UIPopover *UIPopoverRecord(DUView *view) { return view ? static_cast<UIPopover *>(view->userData) : nullptr; }

UINTN UIPopoverCreate(DUView **popover, const UIPopoverInfo *info) {
  if (!popover) return UI_ERROR_LOG("popover is NULL");
  *popover = nullptr;
  if (!info) return UI_ERROR_LOG("info is NULL");
  if (info->width <= 0) return UI_ERROR_LOG("info->width is not valid is: %d", info->width);
  if (info->itemCount > kUIPopoverMaxItems) return UI_ERROR_LOG("too many items: %d", info->itemCount);
  UIPopover *p = static_cast<UIPopover *>(AllocateZeroPool(sizeof(UIPopover)));
  if (!p) return UI_ERROR_LOG("DUViewCreate failed");
  __builtin_memcpy(&p->info, info, sizeof(UIPopoverInfo));
  p->highlighted = -1;
  INT32 height = DUGetDoubleDensity() ? 1000 : 500;
  DUView *view = nullptr;
  if (DUViewCreateWithImage(&view, DURectMake(200, 200, info->width, height)) != EFI_SUCCESS) {
    FreePoolIfAny(p);
    return UI_ERROR_LOG("DUViewCreate failed");
  }
  view->userData = p;
  view->destroy = Destroy;
  if (_UIPopoverDrawFrame(view) != 0) {
    p->info.ownsImages = false;  // a refused description's images go back to the caller
    DUViewDestroy(view);
    return 1;
  }
  *popover = view;
  return 0;
}

VOID UIPopoverFreeImages(UIPopoverInfo *info) {
  if (!info) return;
  const DUPixel **images[4 + 2 * kUIPopoverMaxItems] = {&info->topFrameImage, &info->tileFrameImage,
                                                        &info->bottomFrameImage, &info->upArrowImage};
  UINT32 n = 4;
  for (UINT32 i = 0; i < info->itemCount && i < kUIPopoverMaxItems; i++) {
    images[n++] = &info->items[i].image;
    images[n++] = &info->items[i].pressedImage;
  }
  for (UINT32 i = 0; i < n; i++) {
    const DUPixel *image = *images[i];
    if (!image) continue;
    // A picture used twice (an item without its own pressed picture) is freed once.
    for (UINT32 j = i; j < n; j++)
      if (*images[j] == image) *images[j] = nullptr;
    FreePoolIfAny(const_cast<DUPixel *>(image));
  }
}

UINTN _UIPopoverDrawFrame(DUView *view) {
  UIPopover *p = UIPopoverRecord(view);
  if (!p) return UI_ERROR_LOG("popover is NULL");
  const UIPopoverInfo &info = p->info;
  if (!info.tileFrameImage) return UI_ERROR_LOG("userData->info.tileFrameImage is NULL");
  if (!info.topFrameImage) return UI_ERROR_LOG("userData->info.topFrameImage is NULL");
  if (!info.bottomFrameImage) return UI_ERROR_LOG("userData->info.bottomFrameImage is NULL");
  Margins m = PopoverMargins();
  INT32 arrowH = info.upArrowImage ? info.upArrowSize.height : 0;
  INT32 content = 0, widest = 0;
  for (UINT32 i = 0; i < info.itemCount; i++) {
    content += info.items[i].size.height + GapAfter(info, i, m);
    BOOLEAN title = i == 0 && info.centerTitle;
    if (!title && info.items[i].size.width > widest) widest = info.items[i].size.width;
  }
  INT32 height = arrowH + m.top + content + m.bottom;
  if (height < arrowH + info.topFrameSize.height + info.bottomFrameSize.height)
    height = arrowH + info.topFrameSize.height + info.bottomFrameSize.height;
  INT32 width = info.width;
  if (view->imageSize.width != width || view->imageSize.height != height)
    if (DUViewResizeImage(view, {height, width}) != EFI_SUCCESS) return UI_ERROR_LOG("DUViewSetFrame failed");
  DUViewClearImage(view);
  DUSize size = view->imageSize;
  DUPixel *px = view->pixels;
  if (info.tileFrameSize.height > 0)
    for (INT32 y = arrowH; y < height - info.bottomFrameSize.height; y += info.tileFrameSize.height)
      CopyInto(px, size, info.tileFrameImage, info.tileFrameSize, {0, y}, height - info.bottomFrameSize.height - y);
  CopyInto(px, size, info.topFrameImage, info.topFrameSize, {0, arrowH}, info.topFrameSize.height);
  CopyInto(px, size, info.bottomFrameImage, info.bottomFrameSize, {0, height - info.bottomFrameSize.height},
           info.bottomFrameSize.height);
  if (info.upArrowImage) {
    INT32 ax = info.upArrowX >= 0 ? info.upArrowX : width / 2;
    CopyInto(px, size, info.upArrowImage, info.upArrowSize, {ax - info.upArrowSize.width / 2, 0}, arrowH);
  }
  DURect all = DURectMake(0, 0, width, height);
  INT32 left = (width - widest) / 2;
  INT32 y = arrowH + m.top;
  for (UINT32 i = 0; i < info.itemCount; i++) {
    const UIPopoverItem &it = info.items[i];
    INT32 x = i == 0 && info.centerTitle ? (width - it.size.width) / 2 : left;
    p->itemRects[i] = DURectMake(x, y, it.size.width, it.size.height);
    const DUPixel *image = static_cast<INT32>(i) == p->highlighted && it.pressedImage ? it.pressedImage : it.image;
    if (image) DUCompositePixelBuffers(px, size, &all, image, it.size, {x, y}, 0, nullptr);
    y += it.size.height + GapAfter(info, i, m);
  }
  DUViewMarkDirty(view);
  return 0;
}

BOOLEAN _UIPopoverEventResponder(DUView *view, InputEvent *event, VOID *) {
  UIPopover *p = UIPopoverRecord(view);
  if (!p || !event) return false;
  DUPoint at = {event->X - view->frame.x, event->Y - view->frame.y};
  BOOLEAN inside = DURectContainsPoint(&view->frame, {event->X, event->Y});
  BOOLEAN down = event->Kind == kInputEventPointerButton && (event->Data & kInputActionDown);
  BOOLEAN up = event->Kind == kInputEventPointerButton && (event->Data & kInputActionUp);
  if (down) {
    if (!inside) {
      if (p->info.modal) return true;  // a modal popover keeps the pointer to itself
      DUViewSetVisible(view, false);
      if (view->screen) DUScreenDraw(view->screen);
      return false;
    }
    p->pressed = true;
    p->highlighted = ItemAt(p, at);
    Redraw(view);
    return true;
  }
  if (event->Kind == kInputEventPointerMoved) {
    if (!p->pressed) return false;
    INT32 item = ItemAt(p, at);
    if (item != p->highlighted) {
      p->highlighted = item;
      Redraw(view);
    }
    return true;
  }
  if (up && p->pressed) {
    p->pressed = false;
    INT32 item = ItemAt(p, at);
    p->highlighted = -1;
    Redraw(view);
    if (item >= 0)
      RunLoopExecuteDeferredFunc(_UIPopoverFireDeferredCallback, view->handle,
                                 static_cast<UINT64>(item), "_UIPopoverFireDeferredCallback");
    return true;
  }
  return inside && p->info.modal;
}

UINTN UIPopoverRegisterForEvents(DUView *view) {
  if (!view) return UI_ERROR_LOG("popover is NULL");
  EFI_STATUS status = DUScreenRegisterResponder(view->screen, view, kPopoverEventMask, _UIPopoverEventResponder, nullptr);
  if (EFI_ERROR(status)) return UI_ERROR_LOG("DUScreenRegisterResponder failed with err: %d", static_cast<INT32>(status));
  return 0;
}

UINTN UIPopoverUnregisterForEvents(DUView *view) {
  if (!view) return UI_ERROR_LOG("popover is NULL");
  EFI_STATUS status = DUScreenUnregisterResponder(view->screen, view);
  if (EFI_ERROR(status)) return UI_ERROR_LOG("DUScreenUnregisterResponder failed with err: %d", static_cast<INT32>(status));
  return 0;
}
