// Table views: a scrolling column of image rows drawn into the view's own buffer, one row selectable, with
// hooks for extra drawing per row and over the whole table. Operations answer 0 or 1 (logged).
#pragma once

#include "efi/types.h"
#include "ui/drawing/geometry.h"
#include "ui/drawing/view.h"

// Draws over the finished table (custom draw) or over one row (custom row draw); nonzero is a failure.
typedef UINTN (*UITableViewCustomDraw)(DUView *table, DUPixel *buffer, DUSize size, VOID *context);
typedef UINTN (*UITableViewCustomDrawRow)(DUView *table, INT32 row, DURect rowRect, DUPixel *buffer, DUSize size,
                                          VOID *context);
typedef VOID (*UITableViewSelectionChanged)(DUView *table, INT32 row, VOID *context);

struct UITableView {
  UINT32 rowCount;
  const DUPixel **normalImages;  // borrowed pictures, arrays owned
  const DUPixel **selectedImages;
  DUSize *sizes;
  INT32 rowHeight;  // the first row's height, for every row
  INT32 contentHeight;
  INT32 selectedRow;  // -1 none
  INT32 scrollPosition;
  DUPixel backgroundColor;
  DUPixel selectionFill;
  DUPixel selectionStroke;
  DUPixel *selectionBuffer;  // built once for the row size
  DUSize selectionSize;
  const DUPixel *selectionOverlay;
  DUSize selectionOverlaySize;
  UITableViewCustomDraw customDraw;
  UITableViewCustomDrawRow customDrawRow;
  VOID *customContext;
  BOOLEAN customDrawOff;
  UITableViewSelectionChanged selectionChanged;
  VOID *selectionChangedContext;
  BOOLEAN pressed;
};

UINTN UITableViewCreate(DUView **tableView, DURect frame, UINT32 rowCount, const DUPixel *const *normalImages,
                        const DUPixel *const *selectedImages, const DUSize *sizes);
UITableView *UITableViewRecord(DUView *view);
// -1 for none. A change redraws and posts the selection-changed callback.
UINTN UITableViewSetSelectedRow(DUView *view, INT32 row);
// The selected row, or -1 (also for a missing view, logged).
INT32 UITableViewSelectedRow(DUView *view);
// Clamped to [0, content height - view height].
UINTN UITableViewSetScrollPosition(DUView *view, INT32 position);
INT32 UITableViewMaximumScroll(DUView *view);
UINTN UITableViewSetBackgroundColor(DUView *view, DUPixel background, DUPixel selectionFill, DUPixel selectionStroke);
// The selection becomes the picture, scaled to the row's size once (a copy; the picture stays the caller's).
UINTN UITableViewSetSelectionImage(DUView *view, const DUPixel *image, DUSize size);
UINTN UITableViewSetSelectionOverlay(DUView *view, const DUPixel *image, DUSize size);
UINTN UITableViewSetCustomDraw(DUView *view, UITableViewCustomDraw draw, UITableViewCustomDrawRow drawRow, VOID *context);
// Custom drawing can be switched off for a while (the menu's flash).
UINTN UITableViewSetCustomDrawEnabled(DUView *view, BOOLEAN enabled);
UINTN UITableViewSetSelectionChangedCallback(DUView *view, UITableViewSelectionChanged callback, VOID *context);
// The row under a point in view coordinates, or -1.
INT32 UITableViewRowAtPoint(DUView *view, DUPoint point);
// The row's rectangle in view coordinates (scrolled).
DURect UITableViewRowRect(DUView *view, INT32 row);
UINTN _UITableViewDrawInBuffer(DUView *view);
// Pointer presses and moves select the row under the pointer.
UINTN UITableViewRegisterForEvents(DUView *view);
UINTN UITableViewUnregisterForEvents(DUView *view);
