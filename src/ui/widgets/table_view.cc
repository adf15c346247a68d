#include "ui/widgets/table_view.h"

#include "lib/memory_utils.h"
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "ui/drawing/compositing.h"
#include "ui/drawing/image_scaler.h"
#include "ui/drawing/screen.h"
#include "ui/drawing/view_buffer.h"
#include "ui/events/responder.h"
#include "ui/events/run_loop.h"

namespace {

constexpr UINT32 kTableEventMask = 111;

VOID FreeRecord(UITableView *t) {
  if (!t) return;
  FreePoolIfAny(t->normalImages);
  FreePoolIfAny(t->selectedImages);
  FreePoolIfAny(t->sizes);
  FreePoolIfAny(t->selectionBuffer);
  FreePoolIfAny(t);
}

VOID Destroy(DUView *view) {
  FreeRecord(static_cast<UITableView *>(view->userData));
  view->userData = nullptr;
}

// The default selection: a grey rectangle with a darker outline, the size of a row.
UINTN BuildSelection(UITableView *t, INT32 width) {
  FreePoolIfAny(t->selectionBuffer);
  t->selectionBuffer = nullptr;
  t->selectionSize = {t->rowHeight, width};
  if (width <= 0 || t->rowHeight <= 0) return 0;
  UINTN count = static_cast<UINTN>(width) * static_cast<UINTN>(t->rowHeight);
  t->selectionBuffer = static_cast<DUPixel *>(AllocatePoolUntracked(count * sizeof(DUPixel)));
  if (!t->selectionBuffer) return UI_ERROR_LOG("DUFillBufferRect with strokeColor failed");
  if (EFI_ERROR(DUFillBufferRect(t->selectionStroke, t->selectionBuffer, t->selectionSize,
                                 DURectMake(0, 0, width, t->rowHeight))))
    return UI_ERROR_LOG("DUFillBufferRect with strokeColor failed");
  if (EFI_ERROR(DUFillBufferRect(t->selectionFill, t->selectionBuffer, t->selectionSize,
                                 DURectMake(1, 1, width - 2, t->rowHeight - 2))))
    return UI_ERROR_LOG("DUFillBufferRect with fillColor failed");
  return 0;
}

UINT64 _selectionDidChangeDeferred(RunLoop *, UINT64 v, UINT64 row) {
  DUView *view = static_cast<DUView *>(UIHandleResolve(v));
  if (!view) return 0;  // destroyed since the post
  UITableView *t = UITableViewRecord(view);
  if (t && t->selectionChanged) t->selectionChanged(view, static_cast<INT32>(row), t->selectionChangedContext);
  return 0;
}

VOID Redraw(DUView *view) {
  _UITableViewDrawInBuffer(view);
  DUViewMarkDirty(view);
}

BOOLEAN Respond(DUView *view, InputEvent *event, VOID *) {
  UITableView *t = UITableViewRecord(view);
  if (!t || !event) return false;
  DUPoint p = {event->X - view->frame.x, event->Y - view->frame.y};
  BOOLEAN inside = p.x >= 0 && p.y >= 0 && p.x < view->frame.width && p.y < view->frame.height;
  if (event->Kind == kInputEventPointerButton && (event->Data & kInputActionDown)) {
    if (!inside) return false;
    t->pressed = true;
    UITableViewSetSelectedRow(view, UITableViewRowAtPoint(view, p));
    if (view->screen) DUScreenDraw(view->screen);
    return true;
  }
  if (event->Kind == kInputEventPointerMoved && t->pressed) {
    if (inside) UITableViewSetSelectedRow(view, UITableViewRowAtPoint(view, p));
    if (view->screen) DUScreenDraw(view->screen);
    return true;
  }
  if (event->Kind == kInputEventPointerButton && (event->Data & kInputActionUp) && t->pressed) {
    t->pressed = false;
    return true;
  }
  return false;
}

}  // namespace

UITableView *UITableViewRecord(DUView *view) { return view ? static_cast<UITableView *>(view->userData) : nullptr; }

UINTN UITableViewCreate(DUView **tableView, DURect frame, UINT32 rowCount, const DUPixel *const *normalImages,
                        const DUPixel *const *selectedImages, const DUSize *sizes) {
  if (!tableView) return UI_ERROR_LOG("tableView is NULL");
  *tableView = nullptr;
  if (rowCount > 0x10000 || (rowCount && (!normalImages || !sizes))) return UI_ERROR_LOG("invalid rows");
  UITableView *t = static_cast<UITableView *>(AllocateZeroPool(sizeof(UITableView)));
  if (!t) return UI_ERROR_LOG("DUViewCreateWithImage failed");
  UINTN slots = rowCount ? rowCount : 1;
  t->normalImages = static_cast<const DUPixel **>(AllocateZeroPool(slots * sizeof(DUPixel *)));
  t->selectedImages = static_cast<const DUPixel **>(AllocateZeroPool(slots * sizeof(DUPixel *)));
  t->sizes = static_cast<DUSize *>(AllocateZeroPool(slots * sizeof(DUSize)));
  if (!t->normalImages || !t->selectedImages || !t->sizes) {
    FreeRecord(t);
    return UI_ERROR_LOG("DUViewCreateWithImage failed");
  }
  t->rowCount = rowCount;
  for (UINT32 i = 0; i < rowCount; i++) {
    t->normalImages[i] = normalImages[i];
    t->selectedImages[i] = selectedImages ? selectedImages[i] : nullptr;
    t->sizes[i] = sizes[i];
  }
  t->rowHeight = rowCount ? sizes[0].height : 0;
  t->contentHeight = t->rowHeight * static_cast<INT32>(rowCount);
  t->selectedRow = -1;
  t->backgroundColor = DUColor(255, 255, 255, 0);
  t->selectionFill = DUColor(100, 100, 100, 0);
  t->selectionStroke = DUColor(70, 70, 70, 0);
  DUView *view = nullptr;
  if (DUViewCreateWithImage(&view, frame) != EFI_SUCCESS) {
    FreeRecord(t);
    return UI_ERROR_LOG("DUViewCreateWithImage failed");
  }
  if (DUViewSetFrame(view, frame) != EFI_SUCCESS) {
    DUViewDestroy(view);
    FreeRecord(t);
    return UI_ERROR_LOG("DUViewSetFrame failed");
  }
  view->userData = t;
  view->destroy = Destroy;
  BuildSelection(t, frame.width);
  _UITableViewDrawInBuffer(view);
  *tableView = view;
  return 0;
}

UINTN UITableViewSetSelectedRow(DUView *view, INT32 row) {
  UITableView *t = UITableViewRecord(view);
  if (!t) return UI_ERROR_LOG("tableView is NULL");
  if (row < -1 || row >= static_cast<INT32>(t->rowCount)) row = -1;
  if (row == t->selectedRow) return 0;
  t->selectedRow = row;
  Redraw(view);
  RunLoopExecuteDeferredFunc(_selectionDidChangeDeferred, view->handle, static_cast<UINT64>(row),
                             "_selectionDidChangeDeferred");
  return 0;
}

INT32 UITableViewSelectedRow(DUView *view) {
  UITableView *t = UITableViewRecord(view);
  if (!t) {
    UI_ERROR_LOG("tableView is NULL");
    return -1;
  }
  return t->selectedRow;
}

INT32 UITableViewMaximumScroll(DUView *view) {
  UITableView *t = UITableViewRecord(view);
  if (!t) return 0;
  INT32 max = t->contentHeight - view->frame.height;
  return max > 0 ? max : 0;
}

UINTN UITableViewSetScrollPosition(DUView *view, INT32 position) {
  UITableView *t = UITableViewRecord(view);
  if (!t) return UI_ERROR_LOG("tableView is NULL");
  INT32 max = UITableViewMaximumScroll(view);
  if (position > max) position = max;
  if (position < 0) position = 0;
  t->scrollPosition = position;
  Redraw(view);
  return 0;
}

UINTN UITableViewSetBackgroundColor(DUView *view, DUPixel background, DUPixel selectionFill, DUPixel selectionStroke) {
  UITableView *t = UITableViewRecord(view);
  if (!t) return UI_ERROR_LOG("tableView is NULL");
  t->backgroundColor = background;
  t->selectionFill = selectionFill;
  t->selectionStroke = selectionStroke;
  UINTN result = BuildSelection(t, view->frame.width);
  Redraw(view);
  return result;
}

UINTN UITableViewSetSelectionImage(DUView *view, const DUPixel *image, DUSize size) {
  UITableView *t = UITableViewRecord(view);
  if (!t) return UI_ERROR_LOG("tableView is NULL");
  if (!image || size.width <= 0 || size.height <= 0) return UI_ERROR_LOG("selection image is NULL");
  DUSize rowSize = {t->rowHeight, view->frame.width};
  if (rowSize.width <= 0 || rowSize.height <= 0) return UI_ERROR_LOG("tableView has no rows");
  UINTN count = static_cast<UINTN>(rowSize.width) * static_cast<UINTN>(rowSize.height);
  DUPixel *buffer = static_cast<DUPixel *>(AllocatePoolUntracked(count * sizeof(DUPixel)));
  if (!buffer) return UI_ERROR_LOG("no memory for the selection");
  EFI_STATUS status = EFI_SUCCESS;
  if (size.width == rowSize.width && size.height == rowSize.height)
    CopyMemory(buffer, image, count * sizeof(DUPixel));
  else
    status = DUScaleImage(buffer, image, size, rowSize);
  if (EFI_ERROR(status)) {
    FreePoolIfAny(buffer);
    return UI_ERROR_LOG("DUScaleImage for the selection failed err:%d", static_cast<INT32>(status));
  }
  FreePoolIfAny(t->selectionBuffer);
  t->selectionBuffer = buffer;
  t->selectionSize = rowSize;
  Redraw(view);
  return 0;
}

UINTN UITableViewSetSelectionOverlay(DUView *view, const DUPixel *image, DUSize size) {
  UITableView *t = UITableViewRecord(view);
  if (!t) return UI_ERROR_LOG("tableView is NULL");
  t->selectionOverlay = image;
  t->selectionOverlaySize = size;
  Redraw(view);
  return 0;
}

UINTN UITableViewSetCustomDraw(DUView *view, UITableViewCustomDraw draw, UITableViewCustomDrawRow drawRow, VOID *context) {
  UITableView *t = UITableViewRecord(view);
  if (!t) return UI_ERROR_LOG("tableView is NULL");
  t->customDraw = draw;
  t->customDrawRow = drawRow;
  t->customContext = context;
  Redraw(view);
  return 0;
}

UINTN UITableViewSetCustomDrawEnabled(DUView *view, BOOLEAN enabled) {
  UITableView *t = UITableViewRecord(view);
  if (!t) return UI_ERROR_LOG("tableView is NULL");
  t->customDrawOff = !enabled;
  Redraw(view);
  return 0;
}

UINTN UITableViewSetSelectionChangedCallback(DUView *view, UITableViewSelectionChanged callback, VOID *context) {
  UITableView *t = UITableViewRecord(view);
  if (!t) return UI_ERROR_LOG("tableView is NULL");
  t->selectionChanged = callback;
  t->selectionChangedContext = context;
  return 0;
}

DURect UITableViewRowRect(DUView *view, INT32 row) {
  UITableView *t = UITableViewRecord(view);
  if (!t || row < 0 || row >= static_cast<INT32>(t->rowCount)) return DURectMake(0, 0, 0, 0);
  return DURectMake(0, row * t->rowHeight - t->scrollPosition, view->frame.width, t->rowHeight);
}

INT32 UITableViewRowAtPoint(DUView *view, DUPoint point) {
  UITableView *t = UITableViewRecord(view);
  if (!t || t->rowHeight <= 0 || point.x < 0 || point.x >= view->frame.width || point.y < 0 ||
      point.y >= view->frame.height)
    return -1;
  INT32 row = (point.y + t->scrollPosition) / t->rowHeight;
  return row < static_cast<INT32>(t->rowCount) ? row : -1;
}

UINTN _UITableViewDrawInBuffer(DUView *view) {
  UITableView *t = UITableViewRecord(view);
  if (!t || !view->pixels) return UI_ERROR_LOG("tableView is NULL");
  DUSize size = view->imageSize;
  DURect all = DURectMake(0, 0, size.width, size.height);
  DUViewClearImage(view);
  DUFillBufferRect(t->backgroundColor, view->pixels, size, all);
  UINTN result = 0;
  for (INT32 row = 0; row < static_cast<INT32>(t->rowCount); row++) {
    DURect r = UITableViewRowRect(view, row);
    if (r.y + r.height <= 0 || r.y >= size.height) continue;
    BOOLEAN selected = row == t->selectedRow;
    if (selected && t->selectionBuffer) {
      EFI_STATUS s = DUCompositePixelBuffers(view->pixels, size, &all, t->selectionBuffer, t->selectionSize, {0, r.y}, 0,
                                             nullptr);
      if (EFI_ERROR(s) && s != EFI_NOT_FOUND)
        result = UI_ERROR_LOG("%s DUCompositePixelBuffers for selection failed err:%d\n", __func__, static_cast<INT32>(s));
    }
    const DUPixel *image = selected && t->selectedImages[row] ? t->selectedImages[row] : t->normalImages[row];
    if (!image) {
      result = UI_ERROR_LOG("buffer for row %d is NULL", row);
    } else {
      EFI_STATUS s = DUCompositePixelBuffers(view->pixels, size, &all, image, t->sizes[row], {0, r.y}, 0, nullptr);
      if (EFI_ERROR(s) && s != EFI_NOT_FOUND)
        result = UI_ERROR_LOG("%s DUCompositePixelBuffers for row failed err:%d\n", __func__, static_cast<INT32>(s));
    }
    if (selected && t->selectionOverlay)
      DUCompositePixelBuffers(view->pixels, size, &all, t->selectionOverlay, t->selectionOverlaySize, {0, r.y}, 0,
                              nullptr);
    if (t->customDrawRow && !t->customDrawOff && t->customDrawRow(view, row, r, view->pixels, size, t->customContext) != 0)
      result = UI_ERROR_LOG("userData->customDrawRow failed");
  }
  if (t->customDraw && !t->customDrawOff && t->customDraw(view, view->pixels, size, t->customContext) != 0)
    result = UI_ERROR_LOG("userData->customDraw failed");
  return result;
}

UINTN UITableViewRegisterForEvents(DUView *view) {
  if (!view) return UI_ERROR_LOG("tableView is NULL");
  EFI_STATUS status = DUScreenRegisterResponder(view->screen, view, kTableEventMask, Respond, nullptr);
  if (EFI_ERROR(status)) return UI_ERROR_LOG("DUScreenRegisterResponder failed with err: %d", static_cast<INT32>(status));
  return 0;
}

UINTN UITableViewUnregisterForEvents(DUView *view) {
  if (!view) return UI_ERROR_LOG("tableView is NULL");
  EFI_STATUS status = DUScreenUnregisterResponder(view->screen, view);
  if (EFI_ERROR(status)) return UI_ERROR_LOG("DUScreenUnregisterResponder failed with err: %d", static_cast<INT32>(status));
  return 0;
}
