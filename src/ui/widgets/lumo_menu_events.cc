// Menu events: the pointer-moved handler (row selection, scrolling bands, submenus) and the button press that
// flashes the chosen row, runs its action and closes the menus.
#include "lib/ui_error_log.h"
#include "ui/drawing/view_buffer.h"
#include "ui/events/event_service.h"
#include "ui/events/input_posts.h"
#include "ui/events/responder.h"
#include "ui/events/run_loop.h"
#include "ui/events/timers.h"
#include "ui/widgets/lumo_menu.h"
#include "ui/widgets/table_view.h"

namespace {

LumoMenu *Root(LumoMenu *menu) {
  while (menu && menu->parent) menu = menu->parent;
  return menu;
}

VOID DrawScreen(LumoMenu *menu) {
  if (menu->screen) DUScreenDraw(menu->screen);
}

BOOLEAN InsideTable(const LumoMenu *menu, DUPoint p) { return menu->tableView && DURectContainsPoint(&menu->tableView->frame, p); }

// True when the point lies on this menu or one of its open submenus.
BOOLEAN InsideChain(const LumoMenu *menu, DUPoint p) {
  for (; menu; menu = menu->openSubmenu)
    if (InsideTable(menu, p)) return true;
  return false;
}

// The band being scrolled shows its triangle highlighted: a change of band redraws the table.
VOID RedrawBands(LumoMenu *menu) {
  if (!menu->tableView) return;
  _UITableViewDrawInBuffer(menu->tableView);
  DUViewMarkDirty(menu->tableView);
}

VOID StopScrolling(LumoMenu *menu) {
  BOOLEAN was = menu->scrollSpeed != 0;
  TimerDestroy(menu->scrollTimer);
  menu->scrollTimer = nullptr;
  menu->scrollSpeed = 0;
  if (was) RedrawBands(menu);
}

LumoMenu *Resolve(UINT64 handle) { return static_cast<LumoMenu *>(UIHandleResolve(handle)); }

UINT64 lumoMenu_scrollTick_deferred(RunLoop *, UINT64 m, UINT64) {
  lumoMenu_scrollTick(Resolve(m));
  return 0;
}

// The timer only posts; ticks that come while the loop is busy collapse into one step.
VOID EFIAPI ScrollNotify(EFI_EVENT, VOID *handle) {
  RunLoopPostOnce(lumoMenu_scrollTick_deferred, reinterpret_cast<UINT64>(handle), 0, "lumoMenu_scrollTick");
}

VOID StartScrolling(LumoMenu *menu, INT32 direction, INT32 bandEdge) {
  menu->bandEdge = bandEdge;
  if (menu->scrollTimer && (menu->scrollSpeed < 0) == (direction < 0)) return;
  StopScrolling(menu);
  menu->scrollSpeed = direction * kLumoScrollSpeed;
  menu->scrollTimer = TimerCreate(ScrollNotify, reinterpret_cast<VOID *>(menu->handle), kLumoScrollPeriod, true);
  RedrawBands(menu);
}

UINT64 lumoMenu_mouseMoved_deferred(RunLoop *, UINT64 m, UINT64) {
  LumoMenu *menu = Resolve(m);
  if (!menu || !menu->tableView) return 0;
  INT32 row = UITableViewSelectedRow(menu->tableView);
  LumoMenuItem *item = row >= 0 ? &menu->items[row] : nullptr;
  LumoMenu *wanted = item ? item->submenu : nullptr;
  if (menu->openSubmenu && menu->openSubmenu != wanted) {
    // Keep the open submenu while no row is selected: the pointer is on its way to it.
    if (row >= 0) {
      LumoMenuClose(menu->openSubmenu);
      menu->openSubmenu = nullptr;
    }
  }
  if (wanted && !menu->openSubmenu) {
    DURect r = UITableViewRowRect(menu->tableView, row);
    wanted->screen = menu->screen;
    DUPoint at = {menu->tableView->frame.x, menu->tableView->frame.y + r.y};
    if (LumoMenuShowAtPoint(wanted, at, menu) != 0)
      UI_ERROR_LOG("Impossible to show submenu. LumoMenuShowAtPoint(%p) failed", wanted);
    else
      menu->openSubmenu = wanted;
  }
  DrawScreen(menu);
  return 0;
}

UINT64 lumoMenu_mouseDown_deferred(RunLoop *, UINT64 m, UINT64) {
  LumoMenu *menu = Resolve(m);
  if (!menu) return 0;
  menu->busy = false;
  if (!menu->tableView) return 0;
  INT32 row = UITableViewSelectedRow(menu->tableView);
  if (row < 0 || static_cast<UINT32>(row) >= menu->itemCount) return 0;
  LumoMenuItem *item = &menu->items[row];
  if (item->divider || item->submenu) return 0;
  lumoMenu_flashSelectedRow(menu);
  // The flash sleeps; the menu may have been taken down meanwhile.
  menu = Resolve(m);
  if (!menu || !menu->tableView) return 0;
  menu->chosenIndex = row;
  LumoMenu *root = Root(menu);
  if (menu->action) menu->action(menu, item, menu->actionContext);
  LumoMenuClose(root);
  return 0;
}

UINT64 lumoMenu_pointerMoved_deferred(RunLoop *, UINT64 m, UINT64 slot) {
  InputEvent event;
  InputEventKey key;
  if (UITakeInputEvent(slot, &event, &key)) lumoMenu_mouseMoved(Resolve(m), {event.X, event.Y});
  return 0;
}

// The event service's move notification only posts the move.
VOID EFIAPI MouseMovedHandler(InputEvent *event, VOID *handle) {
  if (event && event->Kind == kInputEventPointerMoved)
    UIPostInputEvent(lumoMenu_pointerMoved_deferred, reinterpret_cast<UIHandle>(handle), event, "lumoMenu_mouseMoved");
}

}  // namespace

VOID lumoMenu_mouseMoved(LumoMenu *menu, DUPoint p) {
  if (!menu || !menu->tableView || menu->busy) return;
  menu->pointer = p;
  DUView *table = menu->tableView;
  DURect f = table->frame;
  UITableView *t = UITableViewRecord(table);
  BOOLEAN inColumns = p.x >= f.x && p.x < f.x + f.width;
  if (inColumns) {
    BOOLEAN upBand = t->contentHeight > f.height && t->scrollPosition > 0;
    BOOLEAN downBand = t->contentHeight > f.height && t->scrollPosition < UITableViewMaximumScroll(table);
    if (upBand && p.y < f.y + kLumoBandHeight) {
      StartScrolling(menu, -1, f.y);
    } else if (downBand && p.y >= f.y + f.height - kLumoBandHeight) {
      StartScrolling(menu, 1, f.y + f.height);
    } else {
      StopScrolling(menu);
      INT32 row = UITableViewRowAtPoint(table, {p.x - f.x, p.y - f.y});
      if (row >= 0 && menu->items[row].divider) row = -1;
      if (UITableViewSetSelectedRow(table, row) != 0) UI_ERROR_LOG("UITableViewSetSelectedRow failed");
    }
  } else {
    StopScrolling(menu);
    if (!menu->openSubmenu && UITableViewSetSelectedRow(table, -1) != 0) UI_ERROR_LOG("UITableViewSetSelectedRow failed");
  }
  RunLoopPostOnce(lumoMenu_mouseMoved_deferred, menu->handle, 0, "lumoMenu_mouseMoved_deferred");
}

VOID lumoMenu_scrollTick(LumoMenu *menu) {
  if (!menu || !menu->tableView || !menu->scrollSpeed) return;
  UITableView *t = UITableViewRecord(menu->tableView);
  // Far past the band's edge the scroll speeds up.
  INT32 beyond = menu->scrollSpeed < 0 ? menu->bandEdge - menu->pointer.y : menu->pointer.y - menu->bandEdge;
  if (beyond > 15) menu->scrollSpeed += menu->scrollSpeed < 0 ? -2 : 2;
  INT32 position = t->scrollPosition + menu->scrollSpeed;
  UINTN err = UITableViewSetScrollPosition(menu->tableView, position);
  if (err != 0) UI_ERROR_LOG("UITableViewSetScrollPosition failed - err:%d", static_cast<INT32>(err));
  if (t->scrollPosition == 0 || t->scrollPosition == UITableViewMaximumScroll(menu->tableView)) StopScrolling(menu);
  DrawScreen(menu);
}

UINTN lumoMenu_flashSelectedRow(LumoMenu *menu) {
  if (!menu || !menu->tableView) return UI_ERROR_LOG("menu->tableView is nil");
  UIHandle tableHandle = menu->tableView->handle;
  DUScreen *screen = menu->screen;
  INT32 row = UITableViewRecord(menu->tableView)->selectedRow;
  UITableViewSetCustomDrawEnabled(menu->tableView, false);
  // Each phase finds the table again by its handle: what runs during a sleep may have closed the menu.
  for (UINT32 phase = 0; phase < 4; phase++) {
    DUView *table = static_cast<DUView *>(UIHandleResolve(tableHandle));
    if (!table) return 0;
    UITableViewRecord(table)->selectedRow = phase % 2 ? row : -1;
    UITableViewSetCustomDrawEnabled(table, false);
    RunLoopDrawAndSleep(screen, kLumoFlashMs);
  }
  if (DUView *table = static_cast<DUView *>(UIHandleResolve(tableHandle))) UITableViewSetCustomDrawEnabled(table, true);
  return 0;
}

BOOLEAN lumoMenu_responder(DUView *, InputEvent *event, VOID *m) {
  LumoMenu *menu = static_cast<LumoMenu *>(m);
  if (!menu || !event || !menu->tableView) return false;
  DUPoint p = {event->X, event->Y};
  if (event->Kind == kInputEventPointerMoved) {
    // Without the event service's own move handler the screen's moves stand in.
    // The first menu to see the move hands it to every open menu and keeps it, as the service would.
    if (menu->mouseMovedEventHandle) return InsideChain(Root(menu), p);
    for (LumoMenu *m2 = Root(menu); m2; m2 = m2->openSubmenu) lumoMenu_mouseMoved(m2, p);
    return true;
  }
  if (event->Kind != kInputEventPointerButton || !(event->Data & kInputActionDown)) return InsideChain(Root(menu), p);
  if (InsideTable(menu, p)) {
    if (menu->busy) return true;
    lumoMenu_mouseMoved(menu, p);  // a press without a move before it still picks the row under it
    menu->busy = true;
    if (RunLoopExecuteDeferredFunc(lumoMenu_mouseDown_deferred, menu->handle, 0, "lumoMenu_mouseDown_deferred") != 0)
      menu->busy = false;
    return true;
  }
  if (menu->parent) return false;  // the parent decides
  if (InsideChain(menu, p)) return false;
  // A press beside every open menu dismisses them.
  LumoMenuClose(menu);
  return true;
}

UINTN _LumoMenuRegisterForEvents(LumoMenu *menu) {
  UINTN result = 0;
  if (menu->mouseMovedEventHandle) {
    result = UI_ERROR_LOG("menu->mouseMovedEventHandle is not NULL");
  } else if (ORVEL_EVENT_PROTOCOL *events = GetEventService()) {
    EFI_STATUS status = events->RegisterHandler(kInputEventPointerMoved, MouseMovedHandler, &menu->mouseMovedEventHandle,
                                                reinterpret_cast<VOID *>(menu->handle));
    if (EFI_ERROR(status)) {
      menu->mouseMovedEventHandle = nullptr;
      result = UI_ERROR_LOG("orvelEventProtocol->RegisterHandler failed with err: %d", static_cast<INT32>(status));
    }
  }
  EFI_STATUS status = DUScreenRegisterResponder(menu->screen, menu->tableView, kInputEventPointerButton | kInputEventPointerMoved,
                                                lumoMenu_responder, menu);
  if (EFI_ERROR(status)) result = UI_ERROR_LOG("DUScreenRegisterResponder failed with err: %d", static_cast<INT32>(status));
  return result;
}

VOID _LumoMenuUnregisterForEvents(LumoMenu *menu) {
  StopScrolling(menu);
  if (!menu->tableView) return;
  if (!menu->mouseMovedEventHandle) {
    if (GetEventService()) UI_ERROR_LOG("menu->mouseMovedEventHandle is NULL");
  } else {
    EFI_STATUS status = GetEventService() ? GetEventService()->UnregisterHandler(menu->mouseMovedEventHandle) : EFI_NOT_READY;
    if (EFI_ERROR(status)) UI_ERROR_LOG("orvelEventProtocol->UnregisterHandler failed with err: %d", static_cast<INT32>(status));
    menu->mouseMovedEventHandle = nullptr;
  }
  EFI_STATUS status = DUScreenUnregisterResponder(menu->screen, menu->tableView);
  if (EFI_ERROR(status)) UI_ERROR_LOG("DUScreenUnregisterResponder failed with err: %d", static_cast<INT32>(status));
}
