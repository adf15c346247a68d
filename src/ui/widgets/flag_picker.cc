#include "ui/widgets/flag_picker.h"

#include "lib/firmware_services.h"
#include "lib/format_ascii.h"
#include "lib/pool.h"
#include "lib/string_utils.h"
#include "lib/ui_error_log.h"
#include "platform/settings.h"
#include "ui/events/run_loop.h"
#include "ui/resources/archive_images.h"
#include "ui/widgets/push_button.h"

const INT32 kInputSourceLayoutNumbers[kInputSourceTableSize] = {
    15,    92,    -49,   6,     71,    128,   2,     250,   29,    80,     12825, -68,   -69,   30776, 30778,
    9,     26,    16300, 16302, 16301, 16303, 30764, -47,   17,    -17,    -18,   1,     1111,  60,    3,
    -50,   30763, 30767, -21,   50,    -500,  223,   4,     30765, 30761,  -501,  -51,   -1200, 12,    -12,
    -13,   30762, 30788, 10,    -39,   -38,   -1201, -19521, 30777, 30779, -66,  8,     87,    224,   7,
    -15,   18,    19,    -24,   -35,   -36,   0,     -2,    14999, -31232, -790,  0};

namespace {

constexpr UINTN kStateBytes = 32;

// The item's button pictures for the state, or false when the archive lacks them.
BOOLEAN ButtonPictures(UIFlagPicker *p, const LumoMenuItem *item, UINT32 state, DUPixel **pixels, DUSize *size) {
  CHAR8 name[kArchiveNameSize];
  // The state string is "<index>_<identifier>": the identifier follows the first underscore.
  const CHAR8 *identifier = item->state;
  while (*identifier && *identifier != '_') identifier++;
  if (*identifier == '_') identifier++;
  FormatToBufferSized(name, sizeof(name), "%d_%s_button_%d.png", item->index, identifier, state);
  UINTN bytes = 0;
  if (ArchiveCopyPNGImage(p->archive, name, pixels, size, &bytes, false) != 0) {
    *pixels = nullptr;
    return false;
  }
  return true;
}

UINT64 _flagButtonMouseDown_deferred(RunLoop *, UINT64 picker, UINT64) {
  UIFlagPicker *p = reinterpret_cast<UIFlagPicker *>(picker);
  if (UIFlagPickerShowMenu(p) != 0) UI_ERROR_LOG("LumoMenuShowAtPoint failed");
  return 0;
}

VOID FlagButtonPressed(DUView *, InputEvent *, VOID *picker) {
  RunLoopExecuteDeferredFunc(_flagButtonMouseDown_deferred, reinterpret_cast<UINT64>(picker), 0,
                             "_flagButtonMouseDown_deferred");
}

VOID MenuChose(LumoMenu *, LumoMenuItem *item, VOID *picker) {
  UIFlagPickerChooseItem(static_cast<UIFlagPicker *>(picker), item);
}

// Replaces the button's pictures with the item's; makes the button on first use.
UINTN _setUpPopUpButtonWithMenuItem(UIFlagPicker *p, LumoMenuItem *item) {
  if (!item->context) return UI_ERROR_LOG("item->context is NULL");
  DUPixel *normal = nullptr, *pressed = nullptr;
  DUSize size = {}, pressedSize = {};
  if (!ButtonPictures(p, item, kFlagButtonNormal, &normal, &size)) return UI_ERROR_LOG("no new flag button was created");
  if (!ButtonPictures(p, item, kFlagButtonPressed, &pressed, &pressedSize) || pressedSize.width != size.width ||
      pressedSize.height != size.height) {
    FreePoolIfAny(pressed);
    pressed = nullptr;
  }
  const DUPixel *down = pressed ? pressed : normal;
  UINTN result = 0;
  if (!p->button) {
    if (ButtonCreate(&p->button, normal, normal, down, size, {0, 0}) != EFI_SUCCESS) {
      p->button = nullptr;
      result = UI_ERROR_LOG("no new flag button was created");
    } else {
      ButtonSetActOnPress(p->button, true);
      ButtonSetAction(p->button, FlagButtonPressed, p);
    }
  } else {
    // Keep the right edge where the owner placed it: wider flags grow to the left.
    DURect old = p->button->frame;
    if (ButtonSetImages(p->button, normal, normal, down, size) != EFI_SUCCESS) result = UI_ERROR_LOG("oldButton is NULL");
    DUViewSetFrame(p->button, DURectMake(old.x + old.width - size.width, old.y, size.width, size.height));
    if (p->button->screen) DUScreenDraw(p->button->screen);
  }
  FreePoolIfAny(normal);
  FreePoolIfAny(pressed);
  return result;
}

// Reads a boot-namespace variable into the buffer; its size, or 0 when absent.
UINTN ReadVariable(const CHAR16 *name, VOID *buffer, UINTN capacity) {
  if (!gFirmware.RuntimeServices) return 0;
  UINTN size = capacity;
  if (EFI_ERROR(gFirmware.RuntimeServices->GetVariable(const_cast<CHAR16 *>(name), &kOrvelBootVariableGuid, nullptr,
                                                       &size, buffer)))
    return 0;
  return size <= capacity ? size : 0;
}

}  // namespace

INT32 UIFlagPickerInputSourceIndex(INT32 number) {
  for (UINT32 i = 0; i < kInputSourceTableSize; i++)
    if (kInputSourceLayoutNumbers[i] == number) return static_cast<INT32>(i);
  return -1;
}

BOOLEAN UIFlagPickerParseIAPref(const CHAR8 *text, UINTN length, INT32 *number) {
  if (!text || !number) return false;
  UINTN i = 0;
  while (i < length && text[i] && text[i] != ':') i++;
  if (i >= length || text[i] != ':') return false;
  i++;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) i++;
  BOOLEAN negative = false;
  if (i < length && text[i] == '-') {
    negative = true;
    i++;
  }
  INT64 value = 0;
  UINTN digits = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9' && digits < 10) {
    value = value * 10 + (text[i] - '0');
    i++;
    digits++;
  }
  if (digits == 0 || value > 0x7FFFFFFF) return false;
  *number = static_cast<INT32>(negative ? -value : value);
  return true;
}

UINTN UIFlagPickerCreate(UIFlagPicker **flagPicker, DUScreen *screen, const Archive *archive,
                         UIFlagPickerLayoutChanged layoutChanged, VOID *context) {
  if (!flagPicker) return UI_ERROR_LOG("flagPicker is NULL");
  *flagPicker = nullptr;
  if (!screen || !archive) return UI_ERROR_LOG("flagPicker archive is NULL");
  UIFlagPicker *p = static_cast<UIFlagPicker *>(AllocateZeroPool(sizeof(UIFlagPicker)));
  if (!p) return UI_ERROR_LOG("flagPicker is NULL");
  p->screen = screen;
  p->archive = archive;
  p->layoutChanged = layoutChanged;
  p->context = context;
  VOID *id = nullptr;
  UINT64 idLength = 0;
  if (ArchiveGetData(archive, "flag_picker_indetifier.int32", false, &id, &idLength, false) == 0 && idLength >= 4) {
    const UINT8 *b = static_cast<const UINT8 *>(id);
    p->archiveIdentifier = b[0] | b[1] << 8 | b[2] << 16 | static_cast<UINT32>(b[3]) << 24;
    p->hasArchiveIdentifier = true;
  } else {
    UI_ERROR_LOG("Impossible to find valid flag picker indetifier");
  }
  p->resources = LumoMenuResourcesCreate(archive);

  // _CreateMainFlagMenu: the input sources, a divider and the submenu item with the other sources.
  p->menu = LumoMenuCreate("flag", p->resources, MenuChose, p);
  if (p->menu && LumoMenuAddItemsFromArchive(p->menu, archive) == 0) {
    LumoMenuDestroy(p->menu);
    p->menu = nullptr;
  }
  if (!p->menu) {
    UIFlagPickerDestroy(p);
    return UI_ERROR_LOG("_CreateMainFlagMenu returned NULL");
  }
  p->menu->screen = screen;
  p->otherMenu = LumoMenuCreate("flag_other", p->resources, MenuChose, p);
  if (p->otherMenu && LumoMenuAddItemsFromArchive(p->otherMenu, archive) > 0) {
    DUPixel *image = nullptr, *selected = nullptr;
    DUSize size = {}, selSize = {};
    UINTN bytes = 0;
    if (ArchiveCopyPNGImage(archive, "flag_others_submenu_item.png", &image, &size, &bytes, true) == 0) {
      if (ArchiveCopyPNGImage(archive, "flag_others_submenu_item_sel.png", &selected, &selSize, &bytes, true) != 0 ||
          selSize.width != size.width || selSize.height != size.height) {
        FreePoolIfAny(selected);
        selected = nullptr;
      }
      LumoMenuAddDivider(p->menu);
      if (LumoMenuItem *item = LumoMenuAddItem(p->menu, image, selected, size)) {
        item->submenu = p->otherMenu;
        p->otherMenu->screen = screen;
      }
    }
    FreePoolIfAny(image);
    FreePoolIfAny(selected);
  }
  if (p->otherMenu && !(p->menu->itemCount && p->menu->items[p->menu->itemCount - 1].submenu == p->otherMenu)) {
    LumoMenuDestroy(p->otherMenu);  // no submenu item to hang it on
    p->otherMenu = nullptr;
  }
  LumoMenu *menus[2] = {p->menu, p->otherMenu};
  for (LumoMenu *m : menus)
    for (UINT32 i = 0; m && i < m->itemCount; i++) m->items[i].context = p;

  LumoMenuItem *first = LumoMenuItemAtIndex(p->menu, 0);
  if (!first) {
    UIFlagPickerDestroy(p);
    return UI_ERROR_LOG("LumoMenuItemAtIndex(result->menu, 0) returned NULL");
  }
  if (_setUpPopUpButtonWithMenuItem(p, first) != 0 || !p->button) {
    UIFlagPickerDestroy(p);
    return UI_ERROR_LOG("UIFlagPickerButtonCreate failed");
  }
  p->chosen = first;
  p->menu->chosenIndex = 0;
  *flagPicker = p;
  return 0;
}

UINTN UIFlagPickerDestroy(UIFlagPicker *p) {
  if (!p) return UI_ERROR_LOG("flagPicker is NULL");
  LumoMenuDestroy(p->menu);  // the submenu goes with its item
  if (p->button && !p->button->screen) DUViewDestroy(p->button);
  LumoMenuResourcesDestroy(p->resources);
  FreePoolIfAny(p);
  return 0;
}

DUView *UIFlagPickerButton(UIFlagPicker *p) { return p ? p->button : nullptr; }

UINTN UIFlagPickerSetButtonState(UIFlagPicker *p, UINT32 state) {
  if (!p || !p->button) return UI_ERROR_LOG("flagPicker is NULL");
  if (state == kFlagButtonRollOver) return UI_ERROR_LOG("Unsupported state, 1 was the roll over state, which is not used anymore");
  if (state == kFlagButtonNormal) return ButtonSetState(p->button, kButtonStateNormal) == EFI_SUCCESS ? 0 : 1;
  if (state == kFlagButtonPressed) return ButtonSetState(p->button, kButtonStateHighlighted) == EFI_SUCCESS ? 0 : 1;
  return UI_ERROR_LOG("Unknown flag button state");
}

UINTN UIFlagPickerChooseItem(UIFlagPicker *p, LumoMenuItem *item) {
  if (!p) return UI_ERROR_LOG("flagPicker is NULL");
  if (!item) return UI_ERROR_LOG("item is NULL");
  CHAR8 name[kArchiveNameSize];
  FormatToBufferSized(name, sizeof(name), "%s.uchr", item->state);
  VOID *data = nullptr;
  UINT64 length = 0;
  if (ArchiveGetData(p->archive, name, false, &data, &length, false) != 0 || length == 0 || length > 0xFFFFFFFFull)
    return UI_ERROR_LOG("Impossible to find keyboard layout with name %s", name);
  if (_setUpPopUpButtonWithMenuItem(p, item) != 0) return 1;
  // The tick moves to the chosen row, in whichever menu holds it.
  LumoMenu *menus[2] = {p->menu, p->otherMenu};
  for (LumoMenu *m : menus)
    if (m) m->chosenIndex = -1;
  for (LumoMenu *m : menus)
    for (UINT32 i = 0; m && i < m->itemCount; i++)
      if (&m->items[i] == item) m->chosenIndex = static_cast<INT32>(i);
  p->chosen = item;
  p->layout = {static_cast<const UINT8 *>(data), static_cast<UINT32>(length)};
  if (p->layoutChanged) p->layoutChanged(&p->layout, p->context);
  return 0;
}

UINTN UIFlagPickerRestoreState(UIFlagPicker *p) {
  if (!p) return UI_ERROR_LOG("flagPicker is NULL");
  CHAR8 state[kStateBytes + 1] = {};
  UINTN size = ReadVariable(kFlagPickerStateName, state, kStateBytes);
  if (size == 0) return UI_ERROR_LOG("No state found for flagpicker");
  state[size] = 0;
  UINT8 id[4] = {};
  if (ReadVariable(kFlagPickerArchiveIdName, id, sizeof(id)) != sizeof(id))
    return UI_ERROR_LOG("No state identifier found for flagpicker");
  UINT32 identifier = id[0] | id[1] << 8 | id[2] << 16 | static_cast<UINT32>(id[3]) << 24;
  if (!p->hasArchiveIdentifier || identifier != p->archiveIdentifier) {
    UI_ERROR_LOG("!!! stateIdentifier is stale, (stateIdentifier != flagPicker->archiveIdentifier) !!!");
    return UI_ERROR_LOG("!!! WILL NOT BE ABLE TO RESTORE FLAG PICKER STATE !!!");
  }
  LumoMenuItem *item = LumoMenuFindItemWithState(p->menu, state);
  if (!item) return UI_ERROR_LOG("no item for state: %s", state);
  return UIFlagPickerChooseItem(p, item);
}

UINTN UIFlagPickerRestoreStateFromIAPref(UIFlagPicker *p) {
  if (!p) return UI_ERROR_LOG("flagPicker is NULL");
  CHAR8 text[kStateBytes + 1] = {};
  UINTN size = ReadVariable(kInputSourcePreferenceName, text, kStateBytes);
  if (size == 0) return UI_ERROR_LOG("No state found for IA Pref");
  INT32 number = 0;
  if (!UIFlagPickerParseIAPref(text, size, &number)) return 1;
  INT32 index = UIFlagPickerInputSourceIndex(number);
  if (index < 0) return 1;
  CHAR8 state[kLumoStateSize];
  FormatToBufferSized(state, sizeof(state), "%d_flag_other", index);
  LumoMenuItem *item = p->otherMenu ? LumoMenuFindItemWithState(p->otherMenu, state) : nullptr;
  if (!item) return UI_ERROR_LOG("item_i:%d is NULL", index);
  return UIFlagPickerChooseItem(p, item);
}

UINTN UIFlagPickerShowMenu(UIFlagPicker *p) {
  if (!p || !p->button || !p->menu) return UI_ERROR_LOG("flagPicker is NULL");
  DURect b = p->button->frame;
  return LumoMenuShowAtPoint(p->menu, {b.x, b.y + b.height}, nullptr);
}
