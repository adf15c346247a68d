// The users pane's view (a carousel of the users, or the single tile of the only one), the input-source
// picker in the top-right corner with the layout change it brings, the command-space flash, and what a
// modifier change does: the pointer drawn again and, for shift, the carousel's animations sped up.
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "loginwindow/login_window_internal.h"
#include "ui/drawing/screen.h"
#include "ui/resources/archive_images.h"
#include "ui/resources/preferences.h"
#include "ui/widgets/flag_picker.h"
#include "ui/widgets/password_field.h"
#include "ui/widgets/users_carousel.h"

namespace {

// The normal pace of the carousel's animations; holding shift multiplies it by four, 3 to 12.
constexpr UINT32 kLWAnimationFactor = 3;
constexpr UINT16 kHidShiftBits = 0x22;  // left and right shift
constexpr UINT32 kFlagFlashes = 3;
constexpr UINT32 kFlagFlashMs = 100;

// False while there is no view and for a single user, which keeps the carousel calls below away
// from a null or single-tile view.
BOOLEAN IsCarousel(const LoginWindow *lw) { return lw->usersView && lw->userCount > 1; }

// A plain square for a user without pictures.
const DUPixel *Placeholder() {
  static DUPixel pixels[64 * 64];
  // Static storage starts zeroed, so zero transparency in the first pixel means the square is not
  // filled yet. The colour must keep a non-zero transparency, or it would be refilled on each
  // call.
  if (pixels[0].transparency == 0)
    for (DUPixel &p : pixels) p = DUColor(0x80, 0x80, 0x80, 0x40);
  return pixels;
}

// The user's tile: normal and pressed pictures; the selected pair stands for the keyboard highlight too.
UICarouselTile TileFor(const LWUserRef *user) {
  UICarouselTile tile = {};
  const LWUserGraphics *g = user ? user->PrivateContext : nullptr;
  // Without a usable normal avatar the whole tile falls back to the placeholder. The 64 by 64 size
  // has to match the placeholder's buffer.
  if (!g || !g->avatar[0] || g->avatarSize.width <= 0 || g->avatarSize.height <= 0) {
    tile.size = {64, 64};
    for (const DUPixel *&p : tile.pictures) p = Placeholder();
    return tile;
  }
  tile.size = g->avatarSize;
  const DUPixel *normal = g->avatar[0];
  // Missing variants fall back step by step, so no picture ends up null: with only avatars 0 and 2
  // present, pressed shows avatar 0 and selected-pressed shows avatar 2.
  const DUPixel *pressed = g->avatar[1] ? g->avatar[1] : normal;
  const DUPixel *selected = g->avatar[2] ? g->avatar[2] : normal;
  const DUPixel *selectedPressed = g->avatar[3] ? g->avatar[3] : selected;
  tile.pictures[kUICarouselPictureNormal] = normal;
  tile.pictures[kUICarouselPicturePressed] = pressed;
  tile.pictures[kUICarouselPictureHighlighted] = selected;
  tile.pictures[kUICarouselPictureHighlightedPressed] = selectedPressed;
  tile.pictures[kUICarouselPictureSelected] = selected;
  tile.pictures[kUICarouselPictureSelectedPressed] = selectedPressed;
  return tile;
}

VOID TileClicked(DUView *, INT32 tile, VOID *window) {
  LoginWindow *lw = static_cast<LoginWindow *>(window);
  // The sign is tested before the cast, as a negative index would become a huge unsigned one. An
  // index out of range keeps the old selection, yet the click is still posted.
  if (tile >= 0 && static_cast<UINT32>(tile) < lw->userCount) lw->usersSelection = static_cast<UINT32>(tile);
  _LW_Post(_LW_UsersPane_UsersCarouselViewClickCallback_deferred, lw,
           "_LW_UsersPane_UsersCarouselViewClickCallback_deferred");
}

VOID GoingBack(DUView *, INT32, VOID *window) {
  LoginWindow *lw = static_cast<LoginWindow *>(window);
  // Posted like the click, so the pane change does not run inside the view's own callback.
  _LW_Post(_LW_LoginPane_BackButtonCallback_deferred, lw, "_LW_LoginPane_BackButtonCallback_deferred");
}

// Visible tiles by the screen's width in points.
INT32 VisibleTiles(const LoginWindow *lw) {
  // A screen 2880 pixels wide at scale 2 has 1440 points and shows five tiles. A scale of 0 counts
  // as 1 to avoid dividing by zero.
  INT32 points = lw->screen->size.width / static_cast<INT32>(lw->scale ? lw->scale : 1);
  if (points <= 1100) return 3;
  if (points <= 1600) return 5;
  return 7;
}

EFI_STATUS CreateCarousel(LoginWindow *lw) {
  UICarouselTile *tiles = static_cast<UICarouselTile *>(AllocateZeroPool(sizeof(UICarouselTile) * lw->userCount));
  if (!tiles) return UI_ERROR_LOG("UICarouselViewCreate(lw->usersCarouselView... failed");
  DUSize tileSize = {0, 0};
  // Width and height are maximised separately: tiles of 100x80 and 60x120 give a common size of
  // 100x120.
  for (UINT32 i = 0; i < lw->userCount; i++) {
    tiles[i] = TileFor(lw->users[i]);
    if (tiles[i].size.width > tileSize.width) tileSize.width = tiles[i].size.width;
    if (tiles[i].size.height > tileSize.height) tileSize.height = tiles[i].size.height;
  }
  DUSize nextSize = {}, nextDownSize = {}, prevSize = {}, prevDownSize = {}, leftSize = {}, rightSize = {};
  DUPixel *next = _LW_CopyImage(lw, "loginui_next.png", &nextSize);
  DUPixel *nextDown = _LW_CopyImage(lw, "loginui_nextPressed.png", &nextDownSize);
  DUPixel *prev = _LW_CopyImage(lw, "loginui_previous.png", &prevSize);
  DUPixel *prevDown = _LW_CopyImage(lw, "loginui_previousPressed.png", &prevDownSize);
  DUPixel *left = _LW_CopyImage(lw, "loginui_magicPocketShadow_left.png", &leftSize);
  DUPixel *right = _LW_CopyImage(lw, "loginui_magicPocketShadow_right.png", &rightSize);

  UICarouselInfo info = {};
  info.tileCount = lw->userCount;
  info.tiles = tiles;
  info.tileSize = tileSize;
  info.tileSpacing = 20 * static_cast<INT32>(lw->scale);
  info.visibleTiles = VisibleTiles(lw);
  info.tileClicked = TileClicked;
  info.tileClickedContext = lw;
  info.goingBack = GoingBack;
  info.goingBackContext = lw;
  info.goNextUpImage = next;
  // Both states share one size, so the pressed picture is used only when its dimensions match;
  // otherwise the normal one serves for both.
  info.goNextDownImage = nextDownSize.width == nextSize.width && nextDownSize.height == nextSize.height ? nextDown : next;
  info.goNextSize = nextSize;
  info.goPrevUpImage = prev;
  info.goPrevDownImage = prevDownSize.width == prevSize.width && prevDownSize.height == prevSize.height ? prevDown : prev;
  info.goPrevSize = prevSize;
  UICarouselShadows shadows = {left, leftSize, right, rightSize};
  UINTN err = UICarouselViewCreate(&lw->usersView, &info, &shadows);
  // The array and the button and shadow pictures are freed whether or not creation succeeded,
  // which is valid only as long as the view keeps copies of them. The avatars are not freed here,
  // since they belong to the login tiles.
  FreePoolIfAny(tiles);
  DUPixel *loaded[] = {next, nextDown, prev, prevDown, left, right};
  for (DUPixel *p : loaded) FreePoolIfAny(p);
  if (err != 0) {
    // Back to null, so that IsCarousel answers false and a later _LW_CreateUsersView tries again.
    lw->usersView = nullptr;
    return UI_ERROR_LOG("UICarouselViewCreate(lw->usersCarouselView... failed");
  }
  return 0;
}

VOID LayoutChanged(const EFIKeyboardLayout *layout, VOID *window) {
  LoginWindow *lw = static_cast<LoginWindow *>(window);
  DUView *fields[] = {lw->passwordField, lw->nameField, lw->typeSelectField, lw->recoveryField};
  // Fields not created yet are skipped, and a failing one is logged without keeping the new layout
  // from the others.
  for (UINT32 i = 0; i < 4; i++)
    if (fields[i] && UIPasswordSetKeyboardLayout(fields[i], layout) != 0)
      UI_ERROR_LOG("UIPasswordSetKeyboardLayout failed for i:%d field:%p", i, fields[i]);
  _LW_PositionUIElements(lw, 0, 0);
  _LW_Draw(lw);
}

}  // namespace

EFI_STATUS _LW_CreateUsersView(LoginWindow *lw) {
  if (lw->usersView) return 0;
  if (lw->userCount == 0) return UI_ERROR_LOG(" numberOfUsers == 0 ");
  if (lw->userCount > 1) return CreateCarousel(lw);
  UICarouselTile tile = TileFor(lw->users[0]);
  if (UISingleTileViewCreate(&lw->usersView, &tile, TileClicked, lw) != 0) {
    lw->usersView = nullptr;
    return UI_ERROR_LOG("UISingleTileViewCreate failed");
  }
  return 0;
}

VOID _LW_UsersPaneSelect(LoginWindow *lw, UINT32 index) {
  if (lw->userCount == 0) return;
  // With three users an index of 7 becomes 2. The return above matters: with no users, userCount -
  // 1 would wrap round to 4294967295.
  if (index >= lw->userCount) index = lw->userCount - 1;
  lw->usersSelection = index;
  // The keyboard highlight moves only while the list is showing, that is, while no tile is
  // selected and the selected index is negative.
  if (IsCarousel(lw) && UICarouselViewSelectedIndex(lw->usersView) < 0 &&
      UICarouselViewSetKeyboardSelectionIndex(lw->usersView, static_cast<INT32>(index)) != 0)
    UI_ERROR_LOG("UICarouselViewSetKeyboardSelectionIndex failed with error: %d", 1);
}

VOID _LW_UsersPaneSelectNone(LoginWindow *lw) {
  if (IsCarousel(lw) && UICarouselViewSelectedIndex(lw->usersView) < 0 &&
      UICarouselViewSetKeyboardSelectionIndex(lw->usersView, -1) != 0)
    UI_ERROR_LOG("UICarouselViewSetKeyboardSelectionIndex failed with error: %d", 1);
}

LWUserRef *_LW_UsersPaneSelection(const LoginWindow *lw) {
  // Reads the array without a range check, so each writer of usersSelection must keep it below
  // userCount, as _LW_UsersPaneSelect and TileClicked do.
  return lw->userCount ? lw->users[lw->usersSelection] : nullptr;
}

VOID _LW_UsersViewShowSelected(LoginWindow *lw) {
  // A tile that is already selected stays as it is, so repeated calls change nothing.
  if (!IsCarousel(lw) || UICarouselViewSelectedIndex(lw->usersView) >= 0) return;
  UICarouselViewSelectTile(lw->usersView, static_cast<INT32>(lw->usersSelection), lw->running);
}

VOID _LW_UsersViewShowList(LoginWindow *lw) {
  if (!IsCarousel(lw)) return;
  // Deselecting comes first, then the highlight goes to usersSelection, so the list comes back
  // with the same user marked.
  if (UICarouselViewSelectedIndex(lw->usersView) >= 0) UICarouselViewDeselect(lw->usersView, lw->running);
  UICarouselViewSetKeyboardSelectionIndex(lw->usersView, static_cast<INT32>(lw->usersSelection));
}

VOID _LW_UsersViewRegisterForEvents(LoginWindow *lw, BOOLEAN on) {
  // Off the screen this does nothing in either direction, so a view must be unregistered before it
  // is taken off the screen.
  if (!_LW_IsOnScreen(lw->usersView)) return;
  if (IsCarousel(lw)) {
    if (on) UICarouselViewRegisterForEvents(lw->usersView);
    else if (UICarouselViewUnregisterForEvents(lw->usersView) != 0) UI_ERROR_LOG("UITableViewUnregisterForEvents() failed err: %d", 1);
  } else {
    if (on) UISingleTileViewRegisterForEvents(lw->usersView);
    else UISingleTileViewUnregisterForEvents(lw->usersView);
  }
}

VOID _LW_StartAnimationPacing() { UICarouselSetAnimationFactor(kLWAnimationFactor); }

UINTN _LW_ModifiersChanged(KeyboardCenter *center, KeyEvent *event) {
  LoginWindow *lw = static_cast<LoginWindow *>(center ? center->context : nullptr);
  if (!event) return 0;
  // The event names the modifiers that changed; only a shift press or release changes the pace.
  if (event->modifiers & kHidShiftBits)
    UICarouselSetAnimationFactor(event->keyDown ? 4 * kLWAnimationFactor : kLWAnimationFactor);
  // Whatever the modifier, the pointer view is brought up to date: drawn again, on top, where it is now.
  DUView *pointer = lw && lw->running && lw->screen ? lw->screen->cursorView : nullptr;
  if (pointer && pointer->visible) DUViewSetNeedsDisplay(pointer);
  return 0;
}

EFI_STATUS _LW_CreateFlagPicker(LoginWindow *lw) {
  if (lw->flagPicker) return 0;
  // The archive stays with the window, so a new attempt after a failed picker creation does not
  // load it again.
  if (!lw->flagPickerArchive && LWCreateLocalizedArchive(lw->root, u"flag_picker.efires", &lw->flagPickerArchive) != 0) {
    lw->flagPickerArchive = nullptr;
    UI_ERROR_LOG("Impossible to load flag_picker.efires");
  }
  if (!lw->flagPickerArchive) return UI_ERROR_LOG("lw->flagPickerArchive is NULL");
  if (UIFlagPickerCreate(&lw->flagPicker, lw->screen, lw->flagPickerArchive, LayoutChanged, lw) != 0) {
    lw->flagPicker = nullptr;
    return UI_ERROR_LOG("UIFlagPickerButtonCreate failed");
  }
  lw->flagPickerButton = UIFlagPickerButton(lw->flagPicker);
  if (lw->flagPickerButton) DUViewSetZOrder(lw->flagPickerButton, kDUZOrderDefault + 30);
  // The preference is consulted only when the picker's own saved state cannot be restored.
  if (UIFlagPickerRestoreState(lw->flagPicker) != 0) UIFlagPickerRestoreStateFromIAPref(lw->flagPicker);
  return 0;
}

VOID _LW_ShowFlagPicker(LoginWindow *lw) {
  if (lw->flagPickerButton) DUViewSetVisible(lw->flagPickerButton, PreferencesIsIMEnabled(lw->preferences));
}

VOID _LW_DestroyFlagPicker(LoginWindow *lw) {
  // The picker destroys its button when no screen holds it; the window must not destroy it a second time.
  BOOLEAN pickerTakesButton = lw->flagPicker && lw->flagPickerButton && !lw->flagPickerButton->screen;
  if (lw->flagPicker && UIFlagPickerDestroy(lw->flagPicker) != 0) UI_ERROR_LOG("UIFlagPickerDestroy(lw->flagPicker) failed");
  lw->flagPicker = nullptr;
  if (pickerTakesButton) lw->flagPickerButton = nullptr;
  // Otherwise the button stays with the screen that holds it.
  if (lw->flagPickerArchive) ArchiveRelease(lw->flagPickerArchive);
  lw->flagPickerArchive = nullptr;
}

UINTN _LW_FlashFlagPicker(KeyboardCenter *center, KeyEvent *) {
  LoginWindow *lw = static_cast<LoginWindow *>(center ? center->context : nullptr);
  // A hidden button must be left out, because the loop ends by making it visible and would reveal
  // a picker that is switched off.
  if (!lw || !lw->flagPickerButton || !lw->flagPickerButton->visible) return 0;
  // Blocks the caller for about 3 x (100 + 100) = 600 ms, and each round ends with the button
  // visible again.
  for (UINT32 i = 0; i < kFlagFlashes; i++) {
    DUViewSetVisible(lw->flagPickerButton, false);
    RunLoopDrawAndSleep(lw->screen, kFlagFlashMs);
    DUViewSetVisible(lw->flagPickerButton, true);
    RunLoopDrawAndSleep(lw->screen, kFlagFlashMs);
  }
  return 0;
}
