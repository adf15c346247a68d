// Menus: items, placement, the shadow frame and the drawing of triangles, ticks and scrolling bands.
#include "ui/widgets/lumo_menu.h"

#include "lib/format_ascii.h"
#include "lib/pool.h"
#include "lib/string_utils.h"
#include "lib/ui_error_log.h"
#include "ui/drawing/compositing.h"
#include "ui/drawing/screen.h"
#include "ui/drawing/view_buffer.h"
#include "ui/resources/archive_images.h"
#include "ui/widgets/table_view.h"

namespace {

constexpr const CHAR8 *kResourceNames[kLumoResourceCount] = {
    "lumomenu_base_selection.png",      "lumomenu_divider_selection.png",   "lumomenu_triangle_left.png",
    "lumomenu_triangle_left_sel.png",   "lumomenu_triangle_down.png",       "lumomenu_triangle_down_sel.png",
    "lumomenu_triangle_up.png",         "lumomenu_triangle_up_sel.png",     "lumomenu_tick.png",
    "lumomenu_tick_sel.png",            "lumomenu_shadow_left.png",         "lumomenu_shadow_right.png",
    "lumomenu_shadow_bottom_left.png",  "lumomenu_shadow_bottom_center.png", "lumomenu_shadow_bottom_right.png",
    "lumomenu_shadow_top_left.png",     "lumomenu_shadow_top_center.png",   "lumomenu_shadow_top_right.png"};

constexpr const CHAR8 *kShadowPieceNames[8] = {"topLeftBuffer",    "topCenterBuffer",    "topRightBuffer",
                                               "leftBuffer",       "rightBuffer",        "bottomLeftBuffer",
                                               "bottomCenterBuffer", "bottomRightBuffer"};

constexpr INT32 kShadowInset = 32;
constexpr INT32 kMenuZOrder = kDUZOrderMax - 100;

INT32 Scale() { return DUGetDoubleDensity() ? 2 : 1; }

// A highlighted picture the archive lacks is drawn as its plain one.
UINT32 Highlighted(const LumoMenuResources *r, UINT32 plain, UINT32 highlighted, BOOLEAN on) {
  return on && r && r->images[highlighted] ? highlighted : plain;
}

BOOLEAN Draw(DUPixel *dst, DUSize dstSize, const LumoMenuResources *r, UINT32 which, DUPoint at) {
  if (!r || !r->images[which]) return false;
  DURect all = DURectMake(0, 0, dstSize.width, dstSize.height);
  EFI_STATUS s = DUCompositePixelBuffers(dst, dstSize, &all, r->images[which], r->sizes[which], at, 0, nullptr);
  return !EFI_ERROR(s) || s == EFI_NOT_FOUND;
}

// The picture repeated across (horizontal) or down a span.
BOOLEAN Tile(DUPixel *dst, DUSize dstSize, const LumoMenuResources *r, UINT32 which, DUPoint at, INT32 span,
             BOOLEAN horizontal) {
  if (!r || !r->images[which]) return false;
  DUSize size = r->sizes[which];
  INT32 step = horizontal ? size.width : size.height;
  if (step <= 0) return false;
  DURect clip = horizontal ? DURectMake(at.x, at.y, span, size.height) : DURectMake(at.x, at.y, size.width, span);
  for (INT32 d = 0; d < span; d += step) {
    DUPoint p = horizontal ? DUPoint{at.x + d, at.y} : DUPoint{at.x, at.y + d};
    DUCompositePixelBuffers(dst, dstSize, &clip, r->images[which], size, p, 0, nullptr);
  }
  return true;
}

VOID BuildShadow(LumoMenu *menu) {
  DUView *v = menu->shadowView;
  const LumoMenuResources *r = menu->resources;
  DUSize size = v->imageSize;
  DUViewClearImage(v);
  INT32 w = size.width, h = size.height, in = kShadowInset;
  struct Piece {
    UINT32 which;
    DUPoint at;
    INT32 span;  // 0: drawn once
    BOOLEAN horizontal;
  } pieces[8] = {
      {kLumoShadowTopLeft, {0, 0}, 0, true},
      {kLumoShadowTopCenter, {in, 0}, w - 2 * in, true},
      {kLumoShadowTopRight, {w - in, 0}, 0, true},
      {kLumoShadowLeft, {0, in}, h - 2 * in, false},
      {kLumoShadowRight, {w - in, in}, h - 2 * in, false},
      {kLumoShadowBottomLeft, {0, h - in}, 0, true},
      {kLumoShadowBottomCenter, {in, h - in}, w - 2 * in, true},
      {kLumoShadowBottomRight, {w - in, h - in}, 0, true},
  };
  for (UINT32 i = 0; i < 8; i++) {
    const Piece &p = pieces[i];
    BOOLEAN ok = p.span ? Tile(v->pixels, size, r, p.which, p.at, p.span, p.horizontal)
                        : Draw(v->pixels, size, r, p.which, p.at);
    if (!ok) UI_ERROR_LOG("menu->resources->%s is NULL", kShadowPieceNames[i]);
  }
  DUViewMarkDirty(v);
}

UINTN lumoMenu_tableViewCustomDrawRow(DUView *table, INT32 row, DURect rect, DUPixel *buffer, DUSize size, VOID *m) {
  LumoMenu *menu = static_cast<LumoMenu *>(m);
  LumoMenuItem *item = LumoMenuItemAtIndex(menu, static_cast<UINT32>(row));
  if (!item) return 0;
  const LumoMenuResources *r = menu->resources;
  BOOLEAN selected = UITableViewRecord(table)->selectedRow == row;
  UINTN result = 0;
  if (item->submenu) {
    UINT32 which = Highlighted(r, kLumoTriangleLeft, kLumoTriangleLeftSel, selected);
    DUSize t = r->sizes[which];
    if (!Draw(buffer, size, r, which, {rect.width - t.width - 8, rect.y + (rect.height - t.height) / 2}))
      result = UI_ERROR_LOG("%s: no triangle for row %d", "lumoMenu_tableViewCustomDrawRow", row);
  }
  if (row == menu->chosenIndex) {
    UINT32 which = Highlighted(r, kLumoTick, kLumoTickSel, selected);
    DUSize t = r->sizes[which];
    if (!Draw(buffer, size, r, which, {4, rect.y + (rect.height - t.height) / 2}))
      result = UI_ERROR_LOG("%s: no tick for row %d", "lumoMenu_tableViewCustomDrawRow", row);
  }
  return result;
}

// The up and down bands when the items do not fit.
UINTN lumoMenu_tableViewCustomDraw(DUView *table, DUPixel *buffer, DUSize size, VOID *m) {
  LumoMenu *menu = static_cast<LumoMenu *>(m);
  UITableView *t = UITableViewRecord(table);
  if (t->contentHeight <= size.height) return 0;
  const LumoMenuResources *r = menu->resources;
  UINTN result = 0;
  // The band the pointer scrolls from shows its triangle highlighted.
  if (t->scrollPosition > 0) {
    if (EFI_ERROR(DUFillBufferRect(t->backgroundColor, buffer, size, DURectMake(0, 0, size.width, kLumoBandHeight))))
      result = UI_ERROR_LOG("DUFillBufferRect(tableViewTopRect) failed");
    UINT32 which = Highlighted(r, kLumoTriangleUp, kLumoTriangleUpSel, menu->scrollSpeed < 0);
    DUSize a = r->sizes[which];
    if (!Draw(buffer, size, r, which, {(size.width - a.width) / 2, (kLumoBandHeight - a.height) / 2}))
      result = UI_ERROR_LOG("DUCompositePixelBuffers(upArrowBuffer) failed");
  }
  if (t->scrollPosition < UITableViewMaximumScroll(table)) {
    if (EFI_ERROR(DUFillBufferRect(t->backgroundColor, buffer, size,
                                   DURectMake(0, size.height - kLumoBandHeight, size.width, kLumoBandHeight))))
      result = UI_ERROR_LOG("DUFillBufferRect(tableViewBottomRect) failed");
    UINT32 which = Highlighted(r, kLumoTriangleDown, kLumoTriangleDownSel, menu->scrollSpeed > 0);
    DUSize a = r->sizes[which];
    if (!Draw(buffer, size, r, which,
              {(size.width - a.width) / 2, size.height - kLumoBandHeight + (kLumoBandHeight - a.height) / 2}))
      result = UI_ERROR_LOG("DUCompositePixelBuffers(downArrowBuffer) failed");
  }
  return result;
}

}  // namespace

// Registration of the menu's event handlers lives beside the handlers.
UINTN _LumoMenuRegisterForEvents(LumoMenu *menu);
VOID _LumoMenuUnregisterForEvents(LumoMenu *menu);

LumoMenuResources *LumoMenuResourcesCreate(const Archive *archive) {
  LumoMenuResources *r = static_cast<LumoMenuResources *>(AllocateZeroPool(sizeof(LumoMenuResources)));
  if (!r) return nullptr;
  for (UINT32 i = 0; i < kLumoResourceCount; i++) {
    UINTN bytes = 0;
    if (ArchiveCopyPNGImage(archive, kResourceNames[i], &r->images[i], &r->sizes[i], &bytes, false) != 0) {
      r->images[i] = nullptr;
      UI_ERROR_LOG("Impossible to find '%s' file", kResourceNames[i]);
    }
  }
  return r;
}

VOID LumoMenuResourcesDestroy(LumoMenuResources *resources) {
  if (!resources) return;
  for (DUPixel *p : resources->images) FreePoolIfAny(p);
  FreePoolIfAny(resources);
}

LumoMenu *LumoMenuCreate(const CHAR8 *identifier, const LumoMenuResources *resources, LumoMenuAction action,
                         VOID *actionContext) {
  if (!identifier || StringLength(identifier) >= kLumoIdentifierSize) return nullptr;
  LumoMenu *menu = static_cast<LumoMenu *>(AllocateZeroPool(sizeof(LumoMenu)));
  if (!menu) return nullptr;
  StringCopy(menu->identifier, identifier);
  menu->resources = resources;
  menu->chosenIndex = -1;
  menu->action = action;
  menu->actionContext = actionContext;
  menu->handle = UIHandleCreate(menu);
  if (!menu->handle) {
    FreePoolIfAny(menu);
    return nullptr;
  }
  return menu;
}

VOID LumoMenuDestroy(LumoMenu *menu) {
  if (!menu) return;
  UIHandleRetire(menu->handle);
  LumoMenuClose(menu);
  for (UINT32 i = 0; i < menu->itemCount; i++) {
    FreePoolIfAny(menu->items[i].image);
    FreePoolIfAny(menu->items[i].selectedImage);
    LumoMenuDestroy(menu->items[i].submenu);
  }
  FreePoolIfAny(menu->items);
  FreePoolIfAny(menu);
}

LumoMenuItem *LumoMenuAddItem(LumoMenu *menu, const DUPixel *image, const DUPixel *selectedImage, DUSize size) {
  if (!menu || !image || size.width <= 0 || size.height <= 0) return nullptr;
  if (menu->itemCount == menu->itemCapacity) {
    UINT32 capacity = menu->itemCapacity ? menu->itemCapacity * 2 : 8;
    LumoMenuItem *items = static_cast<LumoMenuItem *>(AllocateZeroPool(capacity * sizeof(LumoMenuItem)));
    if (!items) return nullptr;
    if (menu->items) __builtin_memcpy(items, menu->items, menu->itemCount * sizeof(LumoMenuItem));
    FreePoolIfAny(menu->items);
    menu->items = items;
    menu->itemCapacity = capacity;
  }
  LumoMenuItem *item = &menu->items[menu->itemCount];
  *item = {};
  item->image = DUPixelsCopy(image, size);
  item->selectedImage = DUPixelsCopy(selectedImage, size);
  if (!item->image) {
    FreePoolIfAny(item->selectedImage);
    return nullptr;
  }
  item->size = size;
  item->index = menu->itemCount;
  FormatToBufferSized(item->state, sizeof(item->state), "%d_%s", item->index, menu->identifier);
  menu->itemCount++;
  return item;
}

UINT32 LumoMenuAddItemsFromArchive(LumoMenu *menu, const Archive *archive) {
  if (!menu) return 0;
  UINT32 added = 0;
  for (UINT32 i = 0; i < 256; i++) {
    CHAR8 name[kArchiveNameSize], selName[kArchiveNameSize];
    FormatToBufferSized(name, sizeof(name), "%d_%s_menu_item.png", i, menu->identifier);
    FormatToBufferSized(selName, sizeof(selName), "%d_%s_menu_item_sel.png", i, menu->identifier);
    DUPixel *image = nullptr, *selected = nullptr;
    DUSize size = {}, selSize = {};
    UINTN bytes = 0;
    if (ArchiveCopyPNGImage(archive, name, &image, &size, &bytes, false) != 0) {
      if (i == 0) UI_ERROR_LOG("no image for file: %s", name);
      break;
    }
    if (ArchiveCopyPNGImage(archive, selName, &selected, &selSize, &bytes, false) != 0) {
      selected = nullptr;
      UI_ERROR_LOG("no selected image for file: %s", selName);
    } else if (selSize.width != size.width || selSize.height != size.height) {
      FreePoolIfAny(selected);
      selected = nullptr;
    }
    LumoMenuItem *item = LumoMenuAddItem(menu, image, selected, size);
    FreePoolIfAny(image);
    FreePoolIfAny(selected);
    if (!item) break;
    added++;
  }
  return added;
}

LumoMenuItem *LumoMenuAddDivider(LumoMenu *menu) {
  if (!menu || menu->itemCount == 0 || !menu->resources) return nullptr;
  const LumoMenuResources *r = menu->resources;
  DUSize rowSize = menu->items[0].size;
  // The divider takes the row size of the menu: its picture centred on a clear row.
  UINTN count = static_cast<UINTN>(rowSize.width) * static_cast<UINTN>(rowSize.height);
  DUPixel *row = static_cast<DUPixel *>(AllocatePoolUntracked(count * sizeof(DUPixel)));
  if (!row) return nullptr;
  for (UINTN i = 0; i < count; i++) row[i] = DUColor(0, 0, 0, 255);
  if (r->images[kLumoDividerSelection]) {
    DUSize d = r->sizes[kLumoDividerSelection];
    Draw(row, rowSize, r, kLumoDividerSelection, {(rowSize.width - d.width) / 2, (rowSize.height - d.height) / 2});
  }
  LumoMenuItem *item = LumoMenuAddItem(menu, row, nullptr, rowSize);
  FreePoolIfAny(row);
  if (item) item->divider = true;
  return item;
}

LumoMenuItem *LumoMenuItemAtIndex(LumoMenu *menu, UINT32 index) {
  if (!menu) return nullptr;
  if (index >= menu->itemCount) {
    UI_ERROR_LOG("index(%d) out of bounds", index);
    return nullptr;
  }
  return &menu->items[index];
}

LumoMenuItem *LumoMenuFindItemWithState(LumoMenu *menu, const CHAR8 *stateString) {
  if (!menu) {
    UI_ERROR_LOG("menu is NULL - state: %s", stateString ? stateString : "");
    return nullptr;
  }
  if (!stateString) {
    UI_ERROR_LOG("stateString is NULL");
    return nullptr;
  }
  for (UINT32 i = 0; i < menu->itemCount; i++) {
    LumoMenuItem *item = &menu->items[i];
    if (!item->divider && !item->submenu && StringCompare(item->state, stateString) == 0) return item;
    if (item->submenu)
      if (LumoMenuItem *found = LumoMenuFindItemWithState(item->submenu, stateString)) return found;
  }
  return nullptr;
}

BOOLEAN LumoMenuIsOpen(const LumoMenu *menu) { return menu && menu->tableView; }

UINTN LumoMenuShowAtPoint(LumoMenu *menu, DUPoint point, LumoMenu *parent) {
  if (!menu || !menu->screen) return UI_ERROR_LOG("menu is NULL");
  if (menu->tableView) return 0;
  if (menu->itemCount == 0) return UI_ERROR_LOG("UITableViewCreate failed: %d", 0);
  DUScreen *screen = menu->screen;
  INT32 s = Scale();
  INT32 width = 0;
  for (UINT32 i = 0; i < menu->itemCount; i++)
    if (menu->items[i].size.width > width) width = menu->items[i].size.width;
  INT32 content = menu->items[0].size.height * static_cast<INT32>(menu->itemCount);
  INT32 height = content;
  if (height > screen->size.height - 64 * s) height = screen->size.height - 64 * s;
  if (height > 800 * s) height = 800 * s;
  if (height <= 0) return UI_ERROR_LOG("UITableViewCreate failed: %d", height);

  INT32 x = point.x, y = point.y;
  if (parent && parent->tableView) x = parent->tableView->frame.x - width;
  else if (x + width > screen->size.width - 16) x = screen->size.width - 16 - width;
  if (x < 0) x = 0;
  if (y + height > screen->size.height - 32 * s) y = screen->size.height - 32 * s - height;
  if (y < 32 * s) y = 32 * s;

  const DUPixel *normal[256], *selected[256];
  DUSize sizes[256];
  UINT32 rows = menu->itemCount < 256 ? menu->itemCount : 256;
  for (UINT32 i = 0; i < rows; i++) {
    normal[i] = menu->items[i].image;
    selected[i] = menu->items[i].selectedImage;
    sizes[i] = menu->items[i].size;
  }
  DUView *table = nullptr;
  UINTN err = UITableViewCreate(&table, DURectMake(x, y, width, height), rows, normal, selected, sizes);
  if (err != 0 || !table) return UI_ERROR_LOG("UITableViewCreate failed: %d", static_cast<INT32>(err));
  UITableViewSetBackgroundColor(table, DUColor(0xF4, 0xF4, 0xF4, 0), DUColor(0x3A, 0x6E, 0xD8, 0),
                                DUColor(0x2A, 0x55, 0xB0, 0));
  // The selected row lies on the menu's own selection picture, when the archive has one.
  const LumoMenuResources *r = menu->resources;
  if (r && r->images[kLumoBaseSelection] &&
      UITableViewSetSelectionImage(table, r->images[kLumoBaseSelection], r->sizes[kLumoBaseSelection]) != 0)
    UI_ERROR_LOG("menu->resources->baseSelectionBuffer cannot be used");
  UITableViewSetCustomDraw(table, lumoMenu_tableViewCustomDraw, lumoMenu_tableViewCustomDrawRow, menu);

  DUView *shadow = nullptr;
  DURect shadowFrame = DURectMake(x - kShadowInset, y - kShadowInset, width + 2 * kShadowInset, height + 2 * kShadowInset);
  if (DUViewCreateWithImage(&shadow, shadowFrame) != EFI_SUCCESS) shadow = nullptr;
  if (!shadow) {
    DUViewDestroy(table);
    return UI_ERROR_LOG("menu->shadowView is NULL");
  }
  menu->tableView = table;
  menu->shadowView = shadow;
  menu->parent = parent;
  BuildShadow(menu);
  INT32 z = kMenuZOrder + (parent ? 10 : 0);
  DUViewSetZOrder(shadow, z);
  DUViewSetZOrder(table, z + 1);
  EFI_STATUS status = DUScreenAddView(screen, shadow);
  if (EFI_ERROR(status)) {
    UI_ERROR_LOG("DUScreenAddView(menu->shadowView) failed with err: %d", static_cast<INT32>(status));
    DUViewDestroy(shadow);
    menu->shadowView = nullptr;
  }
  status = DUScreenAddView(screen, table);
  if (EFI_ERROR(status)) {
    UI_ERROR_LOG("DUScreenAddView(menu->tableView) failed with err: %d", static_cast<INT32>(status));
    DUViewDestroy(table);
    menu->tableView = nullptr;
    LumoMenuClose(menu);
    return 1;
  }
  _LumoMenuRegisterForEvents(menu);
  DUScreenDraw(screen);
  return 0;
}

UINTN LumoMenuClose(LumoMenu *menu) {
  if (!menu) return UI_ERROR_LOG("menu is NULL");
  if (menu->openSubmenu) LumoMenuClose(menu->openSubmenu);
  menu->openSubmenu = nullptr;
  if (menu->parent && menu->parent->openSubmenu == menu) menu->parent->openSubmenu = nullptr;
  _LumoMenuUnregisterForEvents(menu);
  if (menu->tableView) DUScreenRemoveView(menu->screen, menu->tableView);
  if (menu->shadowView) DUScreenRemoveView(menu->screen, menu->shadowView);
  BOOLEAN wasOpen = menu->tableView != nullptr;
  menu->tableView = menu->shadowView = nullptr;
  menu->parent = nullptr;
  if (wasOpen && menu->screen) DUScreenDraw(menu->screen);
  return 0;
}
