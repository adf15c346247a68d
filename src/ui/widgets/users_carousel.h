// The users carousel: user pictures side by side in a strip, a page of them at a time, with arrows to page and
// soft shadows at the edges when more users lie beyond; a click animates the picture to the centre. The
// single-tile view is the one-user form. Both draw into their own pixel buffer and take pointer events as
// screen responders; every operation answers 0 for success and 1 for failure.
#pragma once

#include "efi/types.h"
#include "ui/drawing/geometry.h"
#include "ui/drawing/view.h"

// The pictures of a tile, in this order.
constexpr UINT32 kUICarouselPictureNormal = 0;
constexpr UINT32 kUICarouselPicturePressed = 1;
constexpr UINT32 kUICarouselPictureHighlighted = 2;  // keyboard highlight
constexpr UINT32 kUICarouselPictureHighlightedPressed = 3;
constexpr UINT32 kUICarouselPictureSelected = 4;
constexpr UINT32 kUICarouselPictureSelectedPressed = 5;
constexpr UINT32 kUICarouselPictureCount = 6;

// A tile: its size and six pictures of that size, borrowed from the caller for the view's life (null: none).
struct UICarouselTile {
  DUSize size;
  const DUPixel *pictures[kUICarouselPictureCount];
};

// Called with the view, the tile index and the context.
typedef VOID (*UICarouselCallback)(DUView *carousel, INT32 tile, VOID *context);

// Copied by UICarouselViewCreate, the tiles included; the arrow pictures are copied too.
struct UICarouselInfo {
  UINT32 tileCount;
  const UICarouselTile *tiles;
  DUSize tileSize;
  INT32 tileSpacing;
  INT32 visibleTiles;  // 3, 5 or 7
  UICarouselCallback tileClicked;
  VOID *tileClickedContext;
  UICarouselCallback goingBack;
  VOID *goingBackContext;
  UICarouselCallback selectionChanged;
  VOID *selectionChangedContext;
  const DUPixel *goPrevUpImage;
  const DUPixel *goPrevDownImage;
  DUSize goPrevSize;
  const DUPixel *goNextUpImage;
  const DUPixel *goNextDownImage;
  DUSize goNextSize;
};

// The magic pockets: the shadows at the strip's edges (copied).
struct UICarouselShadows {
  const DUPixel *left;
  DUSize leftSize;
  const DUPixel *right;
  DUSize rightSize;
};

// What one frame shows.
enum UICarouselDrawOperation : INT32 {
  kUICarouselDrawTilesList = 0,
  kUICarouselDrawCenterTile = 1,
  kUICarouselDrawSelectInPlace = 2,
  kUICarouselDrawDeselectInPlace = 3,
  kUICarouselDrawListFadeIn = 4,
  kUICarouselDrawListFadeOut = 5,
  kUICarouselDrawCenterFadeIn = 6,
  kUICarouselDrawCenterFadeOut = 7,
};

// Pointer states.
constexpr UINT32 kUICarouselPointerIdle = 0;
constexpr UINT32 kUICarouselPointerMovedOff = 1;
constexpr UINT32 kUICarouselPointerTile = 2;
constexpr UINT32 kUICarouselPointerPrevious = 3;
constexpr UINT32 kUICarouselPointerNext = 4;

constexpr UINT32 UICarouselViewListState = 0;
constexpr UINT32 UICarouselViewCenteredState = 1;
constexpr UINT32 kUICarouselEventMask = 111;
constexpr UINT32 kUICarouselMaxAnimationFactor = 30;

// The view's private record.
struct UICarouselView {
  UICarouselInfo info;
  UICarouselTile *tiles;  // the copy of info.tiles
  DUPixel *prevImages[2];  // up, pressed
  DUPixel *nextImages[2];
  DUPixel *shadowLeft;
  DUSize shadowLeftSize;
  DUPixel *shadowRight;
  DUSize shadowRightSize;
  INT32 scrollOffset;  // 0 or negative, pixels
  INT32 minimumOffset;
  INT32 selected;             // -1 none
  INT32 keyboardHighlighted;  // -1 none
  DURect list;                // the list area inside the view
  UINT32 pointerState;
  UINT32 pressedArrow;  // the arrow state of the press, while the pointer is held
  UINT32 state;
  BOOLEAN busy;
  BOOLEAN centerPressed;
  BOOLEAN centerPressedInside;
  INT32 lastOperation;  // what a plain redraw shows
};

// The global pacing factor of carousel animations: 1 at load; the login window sets 3, and 4 x that while
// shift is held (at most kUICarouselMaxAnimationFactor).
VOID UICarouselSetAnimationFactor(UINT32 factor);
UINT32 UICarouselAnimationFactor();

UINTN UICarouselViewCreate(DUView **carouselView, const UICarouselInfo *info, const UICarouselShadows *shadows);
UICarouselView *UICarouselViewRecord(DUView *view);
// One page back or forward: 0 when it scrolled, 1 when it cannot (at the end, or while a tile is centred).
UINTN UICarouselViewScrollBack(DUView *view);
UINTN UICarouselViewScrollForward(DUView *view);
// Scrolls (animated) so that the tile lies on the visible page.
UINTN UICarouselViewScrollToTile(DUView *view, INT32 index);
// Highlights the tile for the keyboard, or none with -1.
UINTN UICarouselViewSetKeyboardSelectionIndex(DUView *view, INT32 index);
INT32 UICarouselViewKeyboardSelectionIndex(DUView *view);
// Selects the tile and runs the select animation (or draws the end state at once); enters the centred state.
UINTN UICarouselViewSelectTile(DUView *view, INT32 index, BOOLEAN animate);
// Back to the list state with the reverse animation; the selection is cleared.
UINTN UICarouselViewDeselect(DUView *view, BOOLEAN animate);
INT32 UICarouselViewSelectedIndex(DUView *view);
// The tile's rectangle inside the view at its list position; empty (and logged) for an index out of range.
DURect UICarouselViewTileRect(DUView *view, INT32 index);
// Draws one frame of the operation into the view's buffer (frame 0 of 0 frames: the still picture).
UINTN _UICarouselViewDrawFrame(DUView *view, INT32 operation, UINT32 frame, UINT32 numOfFrames);
// The operation's transparency for the frame.
UINT8 _UICarouselViewTransparency(INT32 operation, UINT32 frame, UINT32 numOfFrames);
// Where the previous or next arrow sits in the view, and whether it shows (the strip can page that way).
DURect _UICarouselViewArrowRect(const UICarouselView *c, BOOLEAN next);
BOOLEAN _UICarouselViewArrowShown(const UICarouselView *c, BOOLEAN next);
UINTN UICarouselViewRegisterForEvents(DUView *view);
UINTN UICarouselViewUnregisterForEvents(DUView *view);
// The pointer responder (exposed for the screen's dispatch and tests).
BOOLEAN _UICarouselViewEventResponder(DUView *view, InputEvent *event, VOID *userData);

// The single-tile view: the one user's tile; a click calls the callback (from a deferred call).
UINTN UISingleTileViewCreate(DUView **singleTileView, const UICarouselTile *tile, UICarouselCallback clicked,
                             VOID *context);
UINTN UISingleTileViewRegisterForEvents(DUView *view);
UINTN UISingleTileViewUnregisterForEvents(DUView *view);
