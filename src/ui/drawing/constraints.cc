#include "ui/drawing/constraints.h"

#include "lib/pool.h"
#include "ui/drawing/damage.h"
#include "ui/drawing/screen.h"
#include "ui/events/responder.h"

namespace {

struct DUConstraint {
  ListEntry link;   // in the owning view's list
  DUView *other;    // the view this constraint moves
  UINT32 anchorSelf;
  UINT32 anchorOther;
  DUPoint offset;
};

// Repositioning follows chains of pins; a cycle whose offsets disagree would move forever, so depth is bounded.
constexpr UINT32 kMaxPinDepth = 32;

VOID Reposition(DUView *view, UINT32 depth);

VOID MovePinned(DUView *b, DUPoint origin, UINT32 depth) {
  if (b->frame.x == origin.x && b->frame.y == origin.y) return;
  if (b->moved) b->moved(b, origin);
  DUViewDamage(b);
  b->frame.x = origin.x;
  b->frame.y = origin.y;
  DUViewDamage(b);
  b->dirty = true;
  Reposition(b, depth + 1);
}

VOID Reposition(DUView *view, UINT32 depth) {
  if (!view || depth > kMaxPinDepth || !view->constraints.Forward) return;
  for (ListEntry *e = ListNext(&view->constraints); e != &view->constraints; e = ListNext(e)) {
    DUConstraint *c = LIST_RECORD(e, DUConstraint, link);
    DUPoint pa, pb;
    if (EFI_ERROR(DUAnchorPoint(&view->frame, c->anchorSelf, &pa)) ||
        EFI_ERROR(DUAnchorPoint(&c->other->frame, c->anchorOther, &pb)))
      continue;
    DUPoint target = {pa.x + c->offset.x - pb.x + c->other->frame.x, pa.y + c->offset.y - pb.y + c->other->frame.y};
    MovePinned(c->other, target, depth);
  }
}

EFI_STATUS AddConstraint(DUView *owner, DUView *other, UINT32 anchorSelf, UINT32 anchorOther, DUPoint offset) {
  DUConstraint *c = static_cast<DUConstraint *>(AllocateZeroPool(sizeof(DUConstraint)));
  if (!c) return EFI_OUT_OF_RESOURCES;
  c->other = other;
  c->anchorSelf = anchorSelf;
  c->anchorOther = anchorOther;
  c->offset = offset;
  ListInsertTail(&owner->constraints, &c->link);
  return EFI_SUCCESS;
}

// Removes from the view's list every constraint that names `other`.
VOID DropConstraintsTo(DUView *view, DUView *other) {
  ListEntry *e = ListNext(&view->constraints);
  while (e != &view->constraints) {
    ListEntry *next = ListNext(e);
    DUConstraint *c = LIST_RECORD(e, DUConstraint, link);
    if (c->other == other) {
      ListRemove(e);
      FreePoolIfAny(c);
    }
    e = next;
  }
}

}  // namespace

EFI_STATUS DUAnchorPoint(const DURect *r, UINT32 anchor, DUPoint *out) {
  if (!r || !out) return EFI_INVALID_PARAMETER;
  INT32 cx = r->x + r->width / 2, cy = r->y + r->height / 2, right = r->x + r->width, bottom = r->y + r->height;
  switch (anchor) {
    case kDUAnchorTopLeft: *out = {r->x, r->y}; break;
    case kDUAnchorTopCenter: *out = {cx, r->y}; break;
    case kDUAnchorTopRight: *out = {right, r->y}; break;
    case kDUAnchorRightMiddle: *out = {right, cy}; break;
    case kDUAnchorBottomRight: *out = {right, bottom}; break;
    case kDUAnchorBottomCenter: *out = {cx, bottom}; break;
    case kDUAnchorBottomLeft: *out = {r->x, bottom}; break;
    case kDUAnchorLeftMiddle: *out = {r->x, cy}; break;
    default: return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DUViewPin(DUView *a, UINT32 anchorA, DUView *b, UINT32 anchorB, DUPoint offset) {
  if (!a || !b || a == b || anchorA > kDUAnchorLeftMiddle || anchorB > kDUAnchorLeftMiddle) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = AddConstraint(a, b, anchorA, anchorB, offset);
  if (EFI_ERROR(status)) return status;
  status = AddConstraint(b, a, anchorB, anchorA, {-offset.x, -offset.y});
  if (EFI_ERROR(status)) {
    DropConstraintsTo(a, b);
    return status;
  }
  Reposition(a, 0);
  return EFI_SUCCESS;
}

VOID DUViewRepositionPinned(DUView *view) { Reposition(view, 0); }

VOID DUViewForEachPinned(DUView *view, VOID (*fn)(DUView *pinned, VOID *context), VOID *context) {
  if (!view || !fn || !view->constraints.Forward) return;
  for (ListEntry *e = ListNext(&view->constraints); e != &view->constraints; e = ListNext(e))
    fn(LIST_RECORD(e, DUConstraint, link)->other, context);
}

VOID DUViewRemoveConstraints(DUView *view) {
  if (!view || !view->constraints.Forward) return;
  while (!ListIsEmpty(&view->constraints)) {
    ListEntry *e = ListNext(&view->constraints);
    DUConstraint *c = LIST_RECORD(e, DUConstraint, link);
    DUView *other = c->other;
    ListRemove(e);
    FreePoolIfAny(c);
    DropConstraintsTo(other, view);
    if (other->screen) {
      DUScreenDropResponder(other->screen, other);
      ListRemove(&other->screenLink);
      if (other->removedFromScreen) other->removedFromScreen(other, other->screen);
      other->screen = nullptr;
    }
  }
}
