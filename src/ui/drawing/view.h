// Views: rectangles with their own pixels, stacked on a screen by z-order, moved, hidden, faded and pinned to
// each other. A UI object is a view whose user data is its private record and whose destroy callback frees it.
#pragma once

#include "efi/types.h"
#include "lib/fixed_point.h"
#include "lib/list.h"
#include "platform/event_protocol.h"
#include "ui/drawing/geometry.h"
#include "ui/events/handles.h"

struct DUView;
struct DUScreen;

constexpr UINT32 kDUViewKindPushButton = 1;
constexpr UINT32 kDUViewKindRadioGroup = 2;
constexpr UINT32 kDUViewKindCursor = 3;
constexpr UINT32 kDUViewKindTextLabel = 9;
constexpr UINT32 kDUViewKindEventsOnly = 10;  // takes part in event handling, never drawn
constexpr UINT32 kDUViewKindMax = 16;
constexpr UINT32 kDUViewKindDestroyed = 1040045;  // above every real kind: a second destroy is refused

constexpr INT32 kDUZOrderMin = 1000;
constexpr INT32 kDUZOrderMax = 10000;
constexpr INT32 kDUZOrderDefault = 5000;

// Draws the view's part of the damage into the screen buffer. EFI_NOT_FOUND means nothing to draw.
typedef EFI_STATUS (*DUViewDrawCallback)(DUView *view, const DURect *damage, DUPixel *screen, DUSize screenSize);
typedef VOID (*DUViewDestroyCallback)(DUView *view);
// May refuse the change with an error status.
typedef EFI_STATUS (*DUViewVisibilityCallback)(DUView *view, BOOLEAN visible);
typedef VOID (*DUViewTransparencyCallback)(DUView *view, UINT8 transparency);
typedef VOID (*DUViewMoveCallback)(DUView *view, DUPoint origin);
typedef VOID (*DUViewScreenCallback)(DUView *view, DUScreen *screen);
// Returns true when it consumed the event.
typedef BOOLEAN (*DUResponderHandler)(DUView *view, InputEvent *event, VOID *userData);

// Scaled copies of a view's images, one per (image key, source size), made at the cache's scale.
struct DUImageCache {
  Fixed scale;  // 16.16; 0 leaves images unscaled
  UINT64 key;   // the image key of the next composite
  ListEntry entries;
};

// A running animation takes over moves and fades while it lasts; the animation Part installs these.
struct DUViewAnimationHooks {
  EFI_STATUS (*setOrigin)(DUView *view, DUPoint origin);
  EFI_STATUS (*setTransparency)(DUView *view, UINT8 transparency);
  VOID (*free)(DUView *view);
};

struct DUResponder {
  ListEntry link;  // in the screen's list, descending z-order
  UINT32 eventMask;
  DUResponderHandler handler;
  VOID *userData;
  DUView *view;    // null once the view is gone
  BOOLEAN removed;
};

struct DUView {
  DUPixel *pixels;  // owned; may be null
  DUSize imageSize;
  UINT64 imageKey;
  DURect frame;
  DURect damage;  // the frames before and after the changes since the last draw
  BOOLEAN dirty;
  BOOLEAN visible;
  UINT8 transparency;
  UINT32 kind;
  INT32 zOrder;
  DUScreen *screen;
  ListEntry screenLink;
  ListEntry constraints;
  DUView *child;  // follows this view's moves
  DUViewDrawCallback draw;
  DUViewDestroyCallback destroy;
  DUViewVisibilityCallback visibilityChanged;
  DUViewTransparencyCallback transparencyChanged;
  DUViewMoveCallback moved;
  DUViewScreenCallback addedToScreen;
  DUViewScreenCallback removedFromScreen;
  VOID *userData;
  DUImageCache cache;
  VOID *animation;
  const DUViewAnimationHooks *animationHooks;
  DUResponder *responder;
  UIHandle handle;  // what deferred calls and timers name the view by; retired when it is destroyed
};

EFI_STATUS DUViewCreate(DUView **out, DURect frame);
// EFI_INVALID_PARAMETER for a view that was destroyed already.
EFI_STATUS DUViewDestroy(DUView *view);
EFI_STATUS DUViewSetFrame(DUView *view, DURect frame);
EFI_STATUS DUViewSetOrigin(DUView *view, DUPoint origin);
EFI_STATUS DUViewSetVisible(DUView *view, BOOLEAN visible);
EFI_STATUS DUViewSetTransparency(DUView *view, UINT8 transparency);
EFI_STATUS DUViewSetZOrder(DUView *view, INT32 zOrder);
EFI_STATUS DUViewSetKind(DUView *view, UINT32 kind);
// Sets the callbacks that are given (non-null) and the user data.
EFI_STATUS DUViewSetCallbacks(DUView *view, DUViewDrawCallback draw, DUViewDestroyCallback destroy,
                              DUViewVisibilityCallback visibility, VOID *userData);
// Marks the view dirty and, on a screen, draws the screen now.
EFI_STATUS DUViewSetNeedsDisplay(DUView *view);
// 0 on success, 1 on failure: the new pixels must have the size of the current image. The view takes them and
// the previous buffer goes back to the caller, who swapped it in and may swap it in again.
UINTN DUViewSwapImageWithImage(DUView *view, DUPixel *pixels, DUSize size, UINT64 imageKey);
// The default draw: the view's pixels at its frame, with its transparency.
EFI_STATUS DUViewDrawPixels(DUView *view, const DURect *damage, DUPixel *screen, DUSize screenSize);
