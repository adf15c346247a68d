// Constraints: a view's anchor pinned to another view's anchor at an offset, so that moving one moves the other.
#pragma once

#include "ui/drawing/view.h"

constexpr UINT32 kDUAnchorTopLeft = 0;
constexpr UINT32 kDUAnchorTopCenter = 1;
constexpr UINT32 kDUAnchorTopRight = 2;
constexpr UINT32 kDUAnchorRightMiddle = 3;
constexpr UINT32 kDUAnchorBottomRight = 4;
constexpr UINT32 kDUAnchorBottomCenter = 5;
constexpr UINT32 kDUAnchorBottomLeft = 6;
constexpr UINT32 kDUAnchorLeftMiddle = 7;

// The point of the anchor on the rectangle; EFI_INVALID_PARAMETER for an unknown anchor.
EFI_STATUS DUAnchorPoint(const DURect *rect, UINT32 anchor, DUPoint *out);
// Pins b's anchorB to a's anchorA at offset (and the mirror pin of a to b), then moves b into place.
EFI_STATUS DUViewPin(DUView *a, UINT32 anchorA, DUView *b, UINT32 anchorB, DUPoint offset);
// Moves every view pinned to this one to where its constraint puts it.
VOID DUViewRepositionPinned(DUView *view);
// Drops the view's constraints and their mirrors; views pinned to it leave their screen (they follow it).
VOID DUViewRemoveConstraints(DUView *view);
// Calls fn for each view pinned to this one.
VOID DUViewForEachPinned(DUView *view, VOID (*fn)(DUView *pinned, VOID *context), VOID *context);
