// Pop-up menus on table views: items with a normal and a selected picture, dividers, submenus that open
// beside their row, a shadow frame around the table, scrolling bands with triangles when the items do not
// fit, and the flash of the chosen row before its action runs. Operations answer 0 or 1 (logged).
#pragma once

#include "efi/types.h"
#include "platform/event_protocol.h"
#include "ui/events/handles.h"
#include "ui/drawing/geometry.h"
#include "ui/drawing/screen.h"
#include "ui/drawing/view.h"
#include "ui/resources/resource_archive.h"

// The shared pictures, by their archive names.
enum LumoMenuResource : UINT32 {
  kLumoBaseSelection,
  kLumoDividerSelection,
  kLumoTriangleLeft,
  kLumoTriangleLeftSel,
  kLumoTriangleDown,
  kLumoTriangleDownSel,
  kLumoTriangleUp,
  kLumoTriangleUpSel,
  kLumoTick,
  kLumoTickSel,
  kLumoShadowLeft,
  kLumoShadowRight,
  kLumoShadowBottomLeft,
  kLumoShadowBottomCenter,
  kLumoShadowBottomRight,
  kLumoShadowTopLeft,
  kLumoShadowTopCenter,
  kLumoShadowTopRight,
  kLumoResourceCount,
};

struct LumoMenuResources {
  DUPixel *images[kLumoResourceCount];  // owned; null when missing
  DUSize sizes[kLumoResourceCount];
};

struct LumoMenu;
struct LumoMenuItem;
typedef VOID (*LumoMenuAction)(LumoMenu *menu, LumoMenuItem *item, VOID *context);

constexpr UINTN kLumoStateSize = 32;
constexpr UINTN kLumoIdentifierSize = 32;

struct LumoMenuItem {
  DUPixel *image;  // owned
  DUPixel *selectedImage;
  DUSize size;
  UINT32 index;
  BOOLEAN divider;
  LumoMenu *submenu;  // owned by the item
  CHAR8 state[kLumoStateSize];  // "%d_%s": the item's index and its menu's identifier
  VOID *context;  // the item's owner's record (the flag picker's layout name lives in state)
};

struct LumoMenu {
  CHAR8 identifier[kLumoIdentifierSize];
  LumoMenuItem *items;
  UINT32 itemCount;
  UINT32 itemCapacity;
  const LumoMenuResources *resources;
  DUScreen *screen;
  DUView *tableView;   // on the screen while the menu shows
  DUView *shadowView;
  LumoMenu *parent;
  LumoMenu *openSubmenu;
  INT32 chosenIndex;  // the row with the tick, -1 none
  LumoMenuAction action;  // called with the chosen item
  VOID *actionContext;
  ORVEL_EVENT_HANDLE mouseMovedEventHandle;
  EFI_EVENT scrollTimer;
  INT32 scrollSpeed;  // pixels per tick, negative upwards
  DUPoint pointer;    // the last pointer position seen (screen)
  INT32 bandEdge;     // the outer edge of the band being scrolled (screen y)
  BOOLEAN busy;
  UIHandle handle;  // what the menu's deferred calls and timers name it by
};

// Loads the shared pictures from the archive; each missing one is logged. Null without memory.
LumoMenuResources *LumoMenuResourcesCreate(const Archive *archive);
VOID LumoMenuResourcesDestroy(LumoMenuResources *resources);

LumoMenu *LumoMenuCreate(const CHAR8 *identifier, const LumoMenuResources *resources, LumoMenuAction action,
                         VOID *actionContext);
// Closes the menu and frees it with its items and submenus.
VOID LumoMenuDestroy(LumoMenu *menu);
// Adds an item with the pictures (copied; the selected one may be null).
LumoMenuItem *LumoMenuAddItem(LumoMenu *menu, const DUPixel *image, const DUPixel *selectedImage, DUSize size);
// Adds "%d_<identifier>_menu_item.png" / "..._sel.png" for 0, 1, ... up to the first missing picture; the
// count added.
UINT32 LumoMenuAddItemsFromArchive(LumoMenu *menu, const Archive *archive);
LumoMenuItem *LumoMenuAddDivider(LumoMenu *menu);
LumoMenuItem *LumoMenuItemAtIndex(LumoMenu *menu, UINT32 index);
// Shows the menu with its top left at the point (kept on screen); a submenu opens left of its parent.
UINTN LumoMenuShowAtPoint(LumoMenu *menu, DUPoint point, LumoMenu *parent);
// Takes the menu (and its open submenu) off the screen.
UINTN LumoMenuClose(LumoMenu *menu);
BOOLEAN LumoMenuIsOpen(const LumoMenu *menu);
// The item whose state string matches, in the menu or its submenus, or null.
LumoMenuItem *LumoMenuFindItemWithState(LumoMenu *menu, const CHAR8 *stateString);

// Event steps (exposed for the screen's dispatch and tests).
VOID lumoMenu_mouseMoved(LumoMenu *menu, DUPoint point);
BOOLEAN lumoMenu_responder(DUView *table, InputEvent *event, VOID *menu);
VOID lumoMenu_scrollTick(LumoMenu *menu);
UINTN lumoMenu_flashSelectedRow(LumoMenu *menu);
// The height of a scrolling band.
constexpr INT32 kLumoBandHeight = 16;
constexpr INT32 kLumoScrollSpeed = 12;
constexpr UINT64 kLumoScrollPeriod = 500000;  // 50 ms
constexpr UINT32 kLumoFlashMs = 66;
