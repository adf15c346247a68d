// Popovers: a framed panel with an arrow on top and a stack of item pictures (a title, messages, buttons)
// for hints and notices. Items with a callback act like buttons. Operations answer 0 or 1 (logged).
#pragma once

#include "efi/types.h"
#include "ui/drawing/geometry.h"
#include "ui/drawing/view.h"

typedef VOID (*UIPopoverCallback)(DUView *popover, UINT32 item, VOID *context);

constexpr UINT32 kUIPopoverMaxItems = 10;
constexpr UINTN kUIPopoverInfoLimit = 800;
// An item's space that puts the next item right below it.
constexpr INT32 kUIPopoverJoined = -1;

struct UIPopoverItem {
  const DUPixel *image;  // borrowed for the popover's life
  const DUPixel *pressedImage;
  DUSize size;
  INT32 spaceAfter;  // the gap below it: 0 the popover's middle margin, kUIPopoverJoined none; unused after the last
  UIPopoverCallback callback;  // null: a picture only
  VOID *context;
};

// The description, copied into the view.
struct UIPopoverInfo {
  INT32 width;
  const DUPixel *topFrameImage;
  DUSize topFrameSize;
  const DUPixel *tileFrameImage;
  DUSize tileFrameSize;
  const DUPixel *bottomFrameImage;
  DUSize bottomFrameSize;
  const DUPixel *upArrowImage;
  DUSize upArrowSize;
  INT32 upArrowX;  // the arrow's centre from the left edge; negative: the middle
  UINT32 itemCount;
  UIPopoverItem items[kUIPopoverMaxItems];
  BOOLEAN modal;
  BOOLEAN centerTitle;  // the first item is centred by itself
  BOOLEAN ownsImages;   // the view frees every image (each its own pool block) when it dies
};
static_assert(sizeof(UIPopoverInfo) <= kUIPopoverInfoLimit);

struct UIPopover {
  UIPopoverInfo info;
  DURect itemRects[kUIPopoverMaxItems];  // view coordinates, set when drawn
  INT32 highlighted;  // -1 none
  BOOLEAN pressed;
};

// On failure the images stay with the caller, whatever ownsImages says.
UINTN UIPopoverCreate(DUView **popover, const UIPopoverInfo *info);
// Frees each distinct frame and item image of the description once and clears the pointers.
VOID UIPopoverFreeImages(UIPopoverInfo *info);
UIPopover *UIPopoverRecord(DUView *view);
// Sizes the view to its content and draws frame and items.
UINTN _UIPopoverDrawFrame(DUView *view);
UINTN UIPopoverRegisterForEvents(DUView *view);
UINTN UIPopoverUnregisterForEvents(DUView *view);
BOOLEAN _UIPopoverEventResponder(DUView *view, InputEvent *event, VOID *userData);
