// The input-source picker: a flag button showing the current keyboard layout and a menu ("flag", with the
// submenu "flag_other") to choose another; the choice loads the item's layout from the picker archive and
// hands it to the owner. The last choice is restored from firmware variables. Operations answer 0 or 1.
#pragma once

#include "efi/types.h"
#include "ui/drawing/screen.h"
#include "ui/resources/keyboard_layout.h"
#include "ui/resources/resource_archive.h"
#include "ui/widgets/lumo_menu.h"

typedef VOID (*UIFlagPickerLayoutChanged)(const EFIKeyboardLayout *layout, VOID *context);

// Button states as the archive names them.
constexpr UINT32 kFlagButtonNormal = 0;
constexpr UINT32 kFlagButtonRollOver = 1;  // no longer drawn
constexpr UINT32 kFlagButtonPressed = 2;

// Keyboard-layout numbers of the input-source preference, by submenu item.
constexpr UINT32 kInputSourceTableSize = 72;
extern const INT32 kInputSourceLayoutNumbers[kInputSourceTableSize];

struct UIFlagPicker {
  DUScreen *screen;
  const Archive *archive;
  UINT32 archiveIdentifier;
  BOOLEAN hasArchiveIdentifier;
  LumoMenuResources *resources;
  LumoMenu *menu;       // "flag"
  LumoMenu *otherMenu;  // "flag_other", owned by the menu's submenu item
  LumoMenuItem *chosen;
  DUView *button;  // on the owner's screen once added; the picker swaps its pictures
  EFIKeyboardLayout layout;  // the chosen item's layout, inside the archive
  UIFlagPickerLayoutChanged layoutChanged;
  VOID *context;
};

UINTN UIFlagPickerCreate(UIFlagPicker **flagPicker, DUScreen *screen, const Archive *archive,
                         UIFlagPickerLayoutChanged layoutChanged, VOID *context);
// Closes the menus and frees the picker. The button is destroyed too unless it is on a screen (the screen
// owns it then).
UINTN UIFlagPickerDestroy(UIFlagPicker *flagPicker);
DUView *UIFlagPickerButton(UIFlagPicker *flagPicker);
// The button's pictures for the state: 0 normal, 2 pressed; 1 is refused.
UINTN UIFlagPickerSetButtonState(UIFlagPicker *flagPicker, UINT32 state);
// Chooses the item: loads "<state>.uchr", shows its button pictures, calls the layout-changed callback.
UINTN UIFlagPickerChooseItem(UIFlagPicker *flagPicker, LumoMenuItem *item);
// From "flagstate" and "flagarchiveID" (boot variable namespace): 0 when an item was chosen.
UINTN UIFlagPickerRestoreState(UIFlagPicker *flagPicker);
// From "prev-lang:kbd": 0 when an item was chosen.
UINTN UIFlagPickerRestoreStateFromIAPref(UIFlagPicker *flagPicker);
// The layout number after the first colon of the text (blanks and tabs skipped, optional minus); false
// without a colon or digits.
BOOLEAN UIFlagPickerParseIAPref(const CHAR8 *text, UINTN length, INT32 *number);
// The first index of the number in the table, or -1.
INT32 UIFlagPickerInputSourceIndex(INT32 number);
// Opens the menu under the button (the button's press does this through a deferred call).
UINTN UIFlagPickerShowMenu(UIFlagPicker *flagPicker);
