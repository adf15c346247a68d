// The message ribbon: a band of text laid over a tiled background. The band is built once from a left cap, a
// middle tile repeated across and a right cap, on the ribbon colour, and is centred vertically on the text
// block, whose height comes from the text's line height and line count. The text is a picture (the message as
// the installed system or the window's archive drew it), centred on the band.
#pragma once

#include "efi/types.h"
#include "lib/fixed_point.h"
#include "ui/drawing/geometry.h"
#include "ui/drawing/view.h"

// The pictures are borrowed: they must outlive the view. Any may be absent (null pixels).
struct UIRibbonImages {
  const DUPixel *leftCap;
  DUSize leftCapSize;
  const DUPixel *middle;
  DUSize middleSize;
  const DUPixel *rightCap;
  DUSize rightCapSize;
  const DUPixel *background;  // tiled down the whole view
  DUSize backgroundSize;
};

struct UIMessageRibbon {
  UIRibbonImages images;
  DUPixel colour;
  Fixed lineHeight;  // 16.16
  UINT32 lines;
  INT32 topMargin;
  DURect layout;    // where the band goes, from the last draw
  DUPixel *band;    // built on the first draw, kept
  DUSize bandSize;
  DUPixel *text;    // owned; may be null
  DUSize textSize;
};

// A view of the frame's size with its own pixel buffer. 0, or 1 (missing argument, empty frame, memory).
UINTN UIMessageRibbonCreate(DUView **out, DURect frame, const UIRibbonImages *images, DUPixel colour, Fixed lineHeight,
                            UINT32 lines, INT32 topMargin);
UIMessageRibbon *UIMessageRibbonRecord(DUView *view);
// The band's rectangle inside the view for its text metrics.
DURect _RibbonLayout(const UIMessageRibbon *ribbon, DUSize viewSize);
// The ribbon takes the picture (null: no text) and frees the one it had; 0 or 1.
UINTN UIMessageRibbonSetText(DUView *view, DUPixel *pixels, DUSize size);
// Fills the view's buffer: background tiles, then the band at its layout, then the text centred on it. 0 or 1.
UINTN RibbonDraw(DUView *view);
// RibbonDraw, then the view is marked dirty and the screen it is on drawn.
UINTN RibbonRedraw(DUView *view);
