// Users as login tiles: the alphabetical order, the archives each tile's pictures come from (its own graphics,
// the static archive of its kind, the unknown user's as the fallback) and the special tiles' names.
#include "lib/checked_math.h"
#include "lib/memory_utils.h"
#include "lib/pool.h"
#include "lib/tracked_memory.h"
#include "lib/ui_error_log.h"
#include "loginwindow/login_ui_internal.h"
#include "ui/resources/archive_images.h"

namespace {

const UINT8 kMasterName[] = "@@master";
const UINT8 kDiskName[] = "@@disk";
const UINT8 kRecoveryName[] = "@@recovery";
const UINT8 kGuestName[] = "@@guest";
// Indexed by tile kind, so the order must match the kTileKind constants. The two empty entries
// stand for panel and unknown tiles, which keep the user's own names. Lengths leave out the
// terminating NUL.
const CryptoUserName kKindNames[] = {
    {nullptr, 0},
    {nullptr, 0},
    {kMasterName, sizeof(kMasterName) - 1},
    {kDiskName, sizeof(kDiskName) - 1},
    {kRecoveryName, sizeof(kRecoveryName) - 1},
    {kGuestName, sizeof(kGuestName) - 1},
};

// The first names as NUL-terminated byte strings would compare: unsigned bytes, a shorter prefix first.
INTN CompareFirstNames(const CryptoUser *a, const CryptoUser *b) {
  // Both users must have a first name; SortPart checks this with HasNames before it compares.
  const CryptoUserName &x = a->Names[0];
  const CryptoUserName &y = b->Names[0];
  for (UINT32 i = 0;; i++) {
    // Past its end a name reads as zero, which puts the shorter one first: "Ann" against "Anna"
    // differs at the fourth byte, 0 - 97 = -97. Capitals sort before small letters, and UTF-8
    // bytes above 0x7F after both.
    UINT8 cx = i < x.Length ? x.Bytes[i] : 0;
    UINT8 cy = i < y.Length ? y.Bytes[i] : 0;
    if (cx != cy) return static_cast<INTN>(cx) - static_cast<INTN>(cy);
    if (cx == 0) return 0;
  }
}

// Does not test the user pointer itself; callers rule out null first.
bool HasNames(const CryptoUser *user) { return user->NumberOfNames > 0 && user->Names && user->Names[0].Bytes; }

// Quicksort through a scratch array. For the names C, A, B the pivot is A (index 1): nothing goes
// before it, the scratch becomes A, C, B, and the part C, B is then sorted to B, C. Users with
// equal names may change their relative order.
UINTN SortPart(CryptoUser **users, UINT32 count, CryptoUser **scratch) {
  if (count < 2) return 0;
  UINT32 middle = count / 2;
  CryptoUser *pivot = users[middle];
  if (!pivot) return UI_ERROR_LOG("pivotUser is NULL, impossible to sort");
  if (!HasNames(pivot)) return UI_ERROR_LOG("pivotUser->NumberOfNames is 0, impossible to sort");
  // The whole part is checked before anything moves, so a user without a name leaves the array as
  // it was. The outermost call covers all users, and the recursive calls meet only users already
  // checked.
  for (UINT32 i = 0; i < count; i++)
    if (i != middle && (!users[i] || !HasNames(users[i]))) return UI_ERROR_LOG("user_i->NumberOfNames is 0, impossible to sort");
  UINT32 before = 0;
  // This strict test and the "<= 0" in the later loop complement each other, so each user lands on
  // exactly one side of the pivot. Changing only one of them would lose or duplicate users with
  // equal names.
  for (UINT32 i = 0; i < count; i++)
    if (i != middle && CompareFirstNames(pivot, users[i]) > 0) scratch[before++] = users[i];
  UINT32 at = before;
  scratch[at++] = pivot;
  for (UINT32 i = 0; i < count; i++)
    if (i != middle && CompareFirstNames(pivot, users[i]) <= 0) scratch[at++] = users[i];
  // Copied back before recursing, which lets both halves reuse the same scratch array.
  CopyMemory(users, scratch, count * sizeof(*users));
  // The pivot is already in its final place at index before and is left out of both halves, so
  // each call gets a smaller part and the recursion ends.
  UINTN failed = SortPart(users, before, scratch);
  failed |= SortPart(users + before + 1, count - before - 1, scratch);
  return failed;
}

// The named picture from the tile's archive, or from the unknown user's when the tile's lacks it.
DUPixel *_ArchiveCopyPNGImageWithFallbackArchive(LoginUI *ui, const Archive *archive, const CHAR8 *name, DUSize *size) {
  DUPixel *pixels = nullptr;
  UINTN bytes = 0;
  if (archive && ArchiveCopyPNGImage(archive, name, &pixels, size, &bytes, false) == 0) return pixels;
  // The fallback archive is loaded on the first miss and stays in the record, so later misses
  // reuse it.
  if (_LoginUICreateStaticUserIfNeeded(ui, &ui->unknownUserArchive, u"unknown_userUI.efires") != 0) {
    UI_ERROR_LOG("Failed to load unknown_user.efires");
    return nullptr;
  }
  if (!ui->unknownUserArchive) {
    UI_ERROR_LOG("loginUI->unknownUserArchive is NULL");
    return nullptr;
  }
  if (ArchiveCopyPNGImage(ui->unknownUserArchive, name, &pixels, size, &bytes, false) != 0) {
    UI_ERROR_LOG("Even fallback archive doesn't have file: %s", name);
    return nullptr;
  }
  return pixels;
}

// For pictures a tile can do without: a miss is neither logged nor filled from the unknown user's
// archive, and gives null with a zero size.
DUPixel *CopyOwnImage(const Archive *archive, const CHAR8 *name, DUSize *size) {
  DUPixel *pixels = nullptr;
  UINTN bytes = 0;
  if (!archive || ArchiveCopyPNGImage(archive, name, &pixels, size, &bytes, false) != 0) {
    *size = {};
    return nullptr;
  }
  return pixels;
}

VOID AugmentLoginUIUserRefWithArchive(LoginUI *ui, LoginUIUserRef *tile, const Archive *archive) {
  static const CHAR8 *const kAvatars[] = {"avatar.png", "avatar_pressed.png", "avatar_sel.png", "avatar_sel_pressed.png"};
  static const CHAR8 *const kLoggedInAvatars[] = {"avatar_loggedin.png", "avatar_loggedin_pressed.png",
                                                  "avatar_sel_loggedin.png", "avatar_sel_loggedin_pressed.png"};
  UserImageSet *images = tile->PrivateContext;
  // The flag is read once, here, so it must be set before the tile is built.
  const CHAR8 *const *names = (tile->User && tile->User->IsLastLoggedIn) ? kLoggedInAvatars : kAvatars;
  // The index order is a contract with TileFor: normal, pressed, selected, selected and pressed.
  for (UINTN i = 0; i < 4; i++) {
    DUSize size = {};
    images->avatar[i] = _ArchiveCopyPNGImageWithFallbackArchive(ui, archive, names[i], &size);
    // Only the normal picture's size is kept and it stands for all four, so an archive's other
    // avatars need the same dimensions.
    if (images->avatar[i] && i == 0) images->avatarSize = size;
  }
  DUSize size = {};
  images->backUp = _ArchiveCopyPNGImageWithFallbackArchive(ui, archive, "avatar_back_up.png", &size);
  if (images->backUp) images->backSize = size;
  images->backDown = _ArchiveCopyPNGImageWithFallbackArchive(ui, archive, "avatar_back_down.png", &size);
  images->hint = CopyOwnImage(archive, "password_hint.png", &images->hintSize);
  images->serviceRecords = CopyOwnImage(archive, "serial_record_numbers.png", &images->serviceRecordsSize);
  images->contact = CopyOwnImage(archive, "recovery_popmsg_call_someone_else.png", &images->contactSize);
}

// Pictures go back through FreePoolIfAny, the records through FreeTrackedPool; the two must not be
// mixed up. User and Names are left alone, since the tile only borrows them.
VOID FreeTile(LoginUIUserRef *tile) {
  if (!tile) return;
  if (UserImageSet *images = tile->PrivateContext) {
    for (DUPixel *p : images->avatar) FreePoolIfAny(p);
    FreePoolIfAny(images->backUp);
    FreePoolIfAny(images->backDown);
    FreePoolIfAny(images->hint);
    FreePoolIfAny(images->serviceRecords);
    FreePoolIfAny(images->contact);
    FreeTrackedPool(images);
  }
  FreeTrackedPool(tile);
}

}  // namespace

UINTN _LoginUISortUsersAlphabetically(CryptoUser **users, UINT32 count) {
  if (count < 2) return 0;
  if (!users) return UI_ERROR_LOG("users is NULL");
  CryptoUser **scratch = static_cast<CryptoUser **>(AllocateTrackedPool(count * sizeof(*scratch)));
  if (!scratch) return UI_ERROR_LOG("no memory to sort %d users", count);
  UINTN failed = SortPart(users, count, scratch);
  FreeTrackedPool(scratch);
  return failed;
}

UINTN _LoginUICreateStaticUserIfNeeded(LoginUI *ui, Archive **slot, const CHAR16 *name) {
  if (!ui || !slot || !name) return 1;
  // A filled slot is left as it is, so repeated calls are cheap. After a failure the slot is null,
  // and the next call tries to load again.
  if (*slot) return 0;
  if (LWCreateLocalizedArchive(ui->root, name, slot) != 0) {
    *slot = nullptr;
    return UI_ERROR_LOG("LWCreateLocalizedArchive failed to load %S", name);
  }
  return 0;
}

LoginUIUserRef *_AugmentLoginUIUserRefWithUserType(LoginUI *ui, CryptoUser *user, UINT32 kind) {
  if (!ui) return nullptr;
  Archive *own = nullptr;
  if (user && user->Graphics && user->GraphicsLength &&
      ArchiveCreateWithData(const_cast<UINT8 *>(user->Graphics), user->GraphicsLength, &own) != 0) {
    own = nullptr;
  }
  // The kind itself changes, so the finished tile carries kTileKindUnknown and not kTileKindPanel.
  if (kind == kTileKindPanel && !own) {
    UI_ERROR_LOG("No ResourcesData was given for user, using unknownUserArchive");
    kind = kTileKindUnknown;
  }
  // Master and recovery tiles have no static archive, so the slot stays null for them. With no
  // usable graphics of their own they get no pictures at all, because the fallback is reached only
  // when some archive exists.
  Archive **staticSlot = nullptr;
  const CHAR16 *staticName = nullptr;
  if (kind == kTileKindUnknown) {
    staticSlot = &ui->unknownUserArchive;
    staticName = u"unknown_userUI.efires";
  } else if (kind == kTileKindDisk) {
    staticSlot = &ui->diskUserArchive;
    staticName = u"disk_passwordUI.efires";
  } else if (kind == kTileKindGuest) {
    staticSlot = &ui->guestArchive;
    staticName = u"guest_userUI.efires";
  }
  const Archive *shared = nullptr;
  if (staticSlot && _LoginUICreateStaticUserIfNeeded(ui, staticSlot, staticName) == 0) shared = *staticSlot;

  Archive *merged = nullptr;
  const Archive *archive = own ? own : shared;
  // Merging needs both archives; if it fails, the user's own archive is used alone, with the
  // unknown user's pictures filling gaps.
  if (own && shared && ArchiveCreateWithArchives(own, shared, &merged) == 0) archive = merged;

  if (!user && kind == kTileKindGuest) {
    // The guest has no configuration entry: a record of its own, with its one name.
    if (!ui->guestUser) {
      // One allocation holds the record and, right behind it, its single name; ui->guestUser + 1
      // is therefore the name's address, and one free releases both.
      ui->guestUser = static_cast<CryptoUser *>(AllocateTrackedPool(sizeof(CryptoUser) + sizeof(CryptoUserName)));
      if (ui->guestUser) {
        ZeroMemory(ui->guestUser, sizeof(CryptoUser) + sizeof(CryptoUserName));
        CryptoUserName *name = reinterpret_cast<CryptoUserName *>(ui->guestUser + 1);
        *name = kKindNames[kTileKindGuest];
        ui->guestUser->NumberOfNames = 1;
        ui->guestUser->Names = name;
      }
    }
    // Still null when the allocation failed; the check below then logs it and no tile is made.
    user = ui->guestUser;
  }
  LoginUIUserRef *tile = nullptr;
  if (!user) {
    UI_ERROR_LOG("sourceUser is NULL");
  } else {
    tile = static_cast<LoginUIUserRef *>(AllocateTrackedPool(sizeof(LoginUIUserRef)));
    UserImageSet *images = static_cast<UserImageSet *>(AllocateTrackedPool(sizeof(UserImageSet)));
    // A tile exists only together with its image set; if one allocation fails, the other is given
    // back.
    if (!tile || !images) {
      if (tile) FreeTrackedPool(tile);
      if (images) FreeTrackedPool(images);
      tile = nullptr;
      UI_ERROR_LOG("no memory for the tile");
    } else {
      ZeroMemory(tile, sizeof(*tile));
      ZeroMemory(images, sizeof(*images));
      tile->User = user;
      tile->NumberOfNames = user->NumberOfNames;
      tile->Names = user->Names;
      tile->TileKind = kind;
      tile->PrivateContext = images;
      if (archive) AugmentLoginUIUserRefWithArchive(ui, tile, archive);
      // Replaces the user's names with the kind's, so a disk tile is called "@@disk". The pointer
      // leads into the static table and must not be freed.
      if (kind >= kTileKindMaster && kind <= kTileKindGuest) {
        tile->NumberOfNames = 1;
        tile->Names = &kKindNames[kind];
      }
    }
  }
  // The pictures are copies: the tile's own archives are no longer needed.
  ArchiveRelease(merged);
  // Only the archives made in this call are released. The shared one belongs to a slot in the
  // record and serves later tiles until FDELoginUIDestroy.
  ArchiveRelease(own);
  return tile;
}

VOID _LoginUIFreeTiles(LoginUI *ui) {
  if (!ui) return;
  // The disk user's tile is in this array too, so it needs no separate free.
  for (UINT32 i = 0; i < ui->tileCount; i++) FreeTile(ui->tiles[i]);
  if (ui->tiles) FreeTrackedPool(ui->tiles);
  ui->tiles = nullptr;
  ui->tileCount = 0;
  FreeTile(ui->masterTile);
  FreeTile(ui->recoveryTile);
  FreeTile(ui->guestTile);
  // lastLoginTile is a second pointer to one of the panel tiles, already freed with the array, so
  // it is only cleared.
  ui->masterTile = ui->recoveryTile = ui->guestTile = ui->lastLoginTile = nullptr;
  if (ui->guestUser) FreeTrackedPool(ui->guestUser);
  ui->guestUser = nullptr;
}

UINTN _LoginUIInitializeForUsers(LoginUI *ui, CryptoUser **users, UINT32 count, SpecialUsers *special, UINT32 loginFlags,
                                 const LoginUICallbacks *callbacks) {
  if (!ui) return 1;
  if (!special) return UI_ERROR_LOG("specialUsers argument is NULL");
  // Marked before the tiles are built, because the flag selects the logged-in avatars.
  if (special->LastLoginUser) special->LastLoginUser->IsLastLoggedIn = true;
  // A count of 2^32 - 1 and the disk user must not come to no slots at all.
  UINT32 slots = 0;
  if (!CheckedAdd<UINT32>(count, special->DiskUser ? 1u : 0u, &slots)) slots = 0xFFFFFFFFu;
  // With a disk user one slot is held back: count drops to kLWMaxUsers - 1 and the last users in
  // sorted order get no tile.
  if (slots > kLWMaxUsers) {
    UI_ERROR_LOG("%d users, only %d can be shown", slots, kLWMaxUsers);
    count = kLWMaxUsers - (special->DiskUser ? 1 : 0);
    slots = kLWMaxUsers;
  }
  // At least one slot is requested, so that zero users do not turn into a zero-byte allocation.
  ui->tiles = static_cast<LoginUIUserRef **>(AllocateTrackedPool((slots ? slots : 1) * sizeof(LoginUIUserRef *)));
  if (!ui->tiles) return UI_ERROR_LOG("no memory for %d tiles", slots);
  for (UINT32 i = 0; i < count; i++) {
    if (!users || !users[i]) continue;
    LoginUIUserRef *tile = _AugmentLoginUIUserRefWithUserType(ui, users[i], kTileKindPanel);
    if (!tile) continue;
    // The count moves only for a finished tile, so skipped users leave no gaps and tileCount may
    // end up below slots.
    ui->tiles[ui->tileCount++] = tile;
    if (users[i] == special->LastLoginUser) ui->lastLoginTile = tile;
  }
  // Only logged: the window still comes up, but _lw_ValidatePassword then turns down each
  // password.
  if (!callbacks || !callbacks->VerifyPassphraseFunction) UI_ERROR_LOG("VerifyCallback is NULL");
  if (callbacks) ui->loginUICallbacks = *callbacks;
  ui->panelUsers = users;
  ui->panelUserCount = count;

  if (special->MasterUser) ui->masterTile = _AugmentLoginUIUserRefWithUserType(ui, special->MasterUser, kTileKindMaster);
  if (special->RecoveryUser)
    ui->recoveryTile = _AugmentLoginUIUserRefWithUserType(ui, special->RecoveryUser, kTileKindRecovery);
  // Added after the loop so that the disk user stands behind the sorted panel users.
  if (special->DiskUser) {
    LoginUIUserRef *disk = _AugmentLoginUIUserRefWithUserType(ui, special->DiskUser, kTileKindDisk);
    if (disk) ui->tiles[ui->tileCount++] = disk;
  }
  ui->guestTile = _AugmentLoginUIUserRefWithUserType(ui, nullptr, kTileKindGuest);

  // Both bits are needed: flags 0x34 leave 0x30 and offer recovery, 0x14 leave only 0x10 and do
  // not.
  BOOLEAN offerRecovery = (loginFlags & (kLoginFlagRecoveryAllowed | kLoginFlagRecoveryPresent)) ==
                          (kLoginFlagRecoveryAllowed | kLoginFlagRecoveryPresent);
  EFI_STATUS status = LoginWindowCreate(&ui->window, ui->screen, ui->root, ui->tileCount, ui->tiles, ui->lastLoginTile,
                                        ui->masterTile, ui->recoveryTile, ui->guestTile,
                                        (loginFlags & kLoginFlagAlways) != 0, (loginFlags & kLoginFlagHibernateResume) != 0,
                                        offerRecovery, _lw_ValidatePassword, _lw_DidShowBootRecoveryOSMessage);
  // The tiles stay in the record for FDELoginUIDestroy to free; windowCreated remains false, so it
  // will not touch the window.
  if (status != 0) {
    UI_ERROR_LOG("LoginWindowCreate failed!");
    UI_ERROR_LOG("_LoginUIInitializeForUsers failed err: %d", 1);
    return 1;
  }
  // Both callbacks find the front end through this pointer and refuse while it is null, so it must
  // be set before the run loop starts.
  ui->window.loginUI = ui;
  ui->windowCreated = true;
  return 0;
}
