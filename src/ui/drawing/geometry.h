// Geometry and pixels of the drawing utilities: points, sizes and rectangles in screen pixels, and 4-byte
// pixels (blue, green, red, transparency: 0 opaque, 255 invisible).
#pragma once

#include "efi/types.h"

struct DUPoint {
  INT32 x;
  INT32 y;
};

struct DUSize {
  INT32 height;
  INT32 width;
};

struct DURect {
  INT32 x;
  INT32 y;
  INT32 height;
  INT32 width;
};

struct DUPixel {
  UINT8 blue;
  UINT8 green;
  UINT8 red;
  UINT8 transparency;
};
static_assert(sizeof(DUPixel) == 4);

DUPixel DUColor(UINT8 red, UINT8 green, UINT8 blue, UINT8 transparency);

bool DURectContainsPoint(const DURect *rect, DUPoint point);
bool DURectIsEmpty(const DURect *rect);
bool DURectEqual(const DURect *a, const DURect *b);
// EFI_INVALID_PARAMETER when either has a non-positive width or height; EFI_NOT_FOUND when they do not overlap.
EFI_STATUS DURectIntersection(const DURect *a, const DURect *b, DURect *out);
// The bounding box of the non-empty ones; empty when both are.
void DURectUnion(const DURect *a, const DURect *b, DURect *out);
// The rectangle of the size centred in the given one.
DURect DURectCenterSize(const DURect *rect, DUSize size);
DURect DURectMake(INT32 x, INT32 y, INT32 width, INT32 height);
