#include "ui/drawing/damage.h"

VOID DUViewDamage(DUView *view) {
  if (!view) return;
  DURect merged;
  DURectUnion(&view->damage, &view->frame, &merged);
  view->damage = merged;
}

VOID DUViewClearDamage(DUView *view) {
  if (!view) return;
  view->damage = view->frame;
  view->dirty = false;
}

EFI_STATUS DUScreenCollectDamage(DUScreen *screen, DURect *out) {
  if (!screen || !out) return EFI_INVALID_PARAMETER;
  DURect whole = DURectMake(0, 0, screen->size.width, screen->size.height);
  DURect damage = DURectMake(0, 0, 0, 0);
  if (!screen->drawnOnce) {
    damage = whole;
  } else {
    for (ListEntry *e = ListNext(&screen->views); e != &screen->views; e = ListNext(e)) {
      DUView *view = LIST_RECORD(e, DUView, screenLink);
      if (view->dirty) DURectUnion(&damage, &view->damage, &damage);
    }
    if (screen->backgroundView && screen->backgroundView->dirty)
      DURectUnion(&damage, &screen->backgroundView->damage, &damage);
    if (screen->cursorView && screen->cursorView->dirty) DURectUnion(&damage, &screen->cursorView->damage, &damage);
  }
  if (DURectIsEmpty(&damage)) return EFI_NOT_FOUND;
  return DURectIntersection(&damage, &whole, out);
}
