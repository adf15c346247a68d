#include "ui/drawing/geometry.h"

DUPixel DUColor(UINT8 red, UINT8 green, UINT8 blue, UINT8 transparency) { return {blue, green, red, transparency}; }

DURect DURectMake(INT32 x, INT32 y, INT32 width, INT32 height) { return {x, y, height, width}; }

bool DURectContainsPoint(const DURect *rect, DUPoint point) {
  if (!rect) return false;
  // Widened so that frames near the edge of the coordinate range cannot overflow.
  return point.x >= rect->x && point.y >= rect->y && static_cast<INT64>(point.x) < static_cast<INT64>(rect->x) + rect->width &&
         static_cast<INT64>(point.y) < static_cast<INT64>(rect->y) + rect->height;
}

bool DURectIsEmpty(const DURect *rect) { return !rect || rect->width <= 0 || rect->height <= 0; }

bool DURectEqual(const DURect *a, const DURect *b) {
  return a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
}

EFI_STATUS DURectIntersection(const DURect *a, const DURect *b, DURect *out) {
  if (!a || !b || !out || DURectIsEmpty(a) || DURectIsEmpty(b)) return EFI_INVALID_PARAMETER;
  INT64 left = a->x > b->x ? a->x : b->x;
  INT64 top = a->y > b->y ? a->y : b->y;
  INT64 ar = static_cast<INT64>(a->x) + a->width, br = static_cast<INT64>(b->x) + b->width;
  INT64 ab = static_cast<INT64>(a->y) + a->height, bb = static_cast<INT64>(b->y) + b->height;
  INT64 right = ar < br ? ar : br;
  INT64 bottom = ab < bb ? ab : bb;
  if (right <= left || bottom <= top) return EFI_NOT_FOUND;
  *out = DURectMake(static_cast<INT32>(left), static_cast<INT32>(top), static_cast<INT32>(right - left),
                    static_cast<INT32>(bottom - top));
  return EFI_SUCCESS;
}

void DURectUnion(const DURect *a, const DURect *b, DURect *out) {
  if (!out) return;
  bool ea = DURectIsEmpty(a), eb = DURectIsEmpty(b);
  if (ea && eb) {
    *out = DURectMake(0, 0, 0, 0);
    return;
  }
  if (ea) {
    *out = *b;
    return;
  }
  if (eb) {
    *out = *a;
    return;
  }
  INT64 left = a->x < b->x ? a->x : b->x;
  INT64 top = a->y < b->y ? a->y : b->y;
  INT64 ar = static_cast<INT64>(a->x) + a->width, br = static_cast<INT64>(b->x) + b->width;
  INT64 ab = static_cast<INT64>(a->y) + a->height, bb = static_cast<INT64>(b->y) + b->height;
  INT64 right = ar > br ? ar : br;
  INT64 bottom = ab > bb ? ab : bb;
  *out = DURectMake(static_cast<INT32>(left), static_cast<INT32>(top), static_cast<INT32>(right - left),
                    static_cast<INT32>(bottom - top));
}

DURect DURectCenterSize(const DURect *rect, DUSize size) {
  return DURectMake(rect->x + (rect->width - size.width) / 2, rect->y + (rect->height - size.height) / 2, size.width,
                    size.height);
}
