// The users of the encrypted-root description: a counting pass that sizes the panel, a build pass that makes
// the user records, and the links that mark OS users with an external key.
#include "boot/boot_globals.h"
#include "lib/console.h"
#include "lib/memory_utils.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "unlock/korvane_config.h"

namespace {

// False leaves *value untouched, so callers preset it. On success the plist integer is narrowed to
// 32 bits.
bool IntegerField(const PlistNode *dict, const CHAR8 *name, UINT32 *value) {
  const PlistNode *node = PlistDictGetOfKind(dict, name, kPlistInteger);
  if (!node) return false;
  *value = static_cast<UINT32>(node->Integer);
  return true;
}

// Frees the record and its name array only. UserIdent, Entry, Graphics and the name bytes are
// pointers taken from the property list and are not released here.
void FreeUser(CryptoUser *user) {
  if (!user) return;
  if (user->Names) FreeTrackedPool(user->Names);
  FreeTrackedPool(user);
}

// Pass 1: the panel size the description promises. An entry without a dictionary and integer type ends the
// pass and promises nothing.
UINT32 CountPanelUsers(const PlistNode *users, PlistNode **external_key_user) {
  UINT32 expected = 0;
  UINTN count = PlistArrayCount(users);
  for (UINTN i = 0; i < count; i++) {
    PlistNode *entry = PlistArrayGet(users, i);
    UINT32 type = 0;
    if (!entry || entry->Kind != kPlistDict || !IntegerField(entry, "UserType", &type)) return 0;
    // OS users and password-based kinds without a case of their own take a panel slot; disk,
    // recovery and master users are filed in Special instead. FileUser must pick the same kinds,
    // or the promised and built counts drift apart. Two OS users, a disk user and one unknown
    // password-based type give 3.
    if (type == kCryptoUserOS) {
      expected++;
    } else if (type == kCryptoUserExternalKey) {
      *external_key_user = entry;
    } else if (type != kCryptoUserDisk && type != kCryptoUserRecovery && type != kCryptoUserMaster) {
      expected += (type & kCryptoUserPasswordBased) ? 1 : 0;
    }
  }
  return expected;
}

// All or nothing: one bad item drops the whole array, so NumberOfNames is either 0 or the full
// count. The user itself is kept without names, as it is when the allocation fails.
void CollectNames(CryptoUser *user) {
  PlistNode *names = PlistDictGetOfKind(user->Entry, "UserNamesData", kPlistArray);
  UINTN count = PlistArrayCount(names);
  if (count == 0) return;
  user->Names = static_cast<CryptoUserName *>(AllocateTrackedPool(count * sizeof(CryptoUserName)));
  if (!user->Names) return;
  for (UINTN i = 0; i < count; i++) {
    PlistNode *item = PlistArrayGet(names, i);
    // Length is a 32-bit field, so data longer than 0xFFFFFFFF bytes is refused instead of being
    // cut by the cast below.
    if (!item || item->Kind != kPlistData || item->DataLength == 0 || !item->Data || item->DataLength > 0xFFFFFFFFu) {
      ConsolePrint("namesData[%d] invalid\n", static_cast<INT32>(i));
      FreeTrackedPool(user->Names);
      user->Names = nullptr;
      user->NumberOfNames = 0;
      return;
    }
    user->Names[i].Bytes = item->Data;
    user->Names[i].Length = static_cast<UINT32>(item->DataLength);
  }
  user->NumberOfNames = static_cast<UINT32>(count);
}

// Files a user under its kind. False (the user is to be freed) for kinds that are not built or a second
// special user of a kind already filed.
bool FileUser(CryptoUser *user, KorvaneConfig *config, bool *panel) {
  SpecialUsers *special = &config->Special;
  *panel = false;
  switch (user->UserType) {
    case kCryptoUserDisk:
      // The first user of a special kind wins. Overwriting the pointer would leak the earlier
      // record, since FreeKorvaneConfiguration frees only what is filed here.
      if (special->DiskUser) return false;
      special->DiskUser = user;
      return true;
    case kCryptoUserRecovery:
      if (special->RecoveryUser) return false;
      special->RecoveryUser = user;
      return true;
    case kCryptoUserMaster:
      if (special->MasterUser) return false;
      special->MasterUser = user;
      return true;
    case kCryptoUserOS:
      user->IsOSUser = true;
      *panel = true;
      return true;
    default:
      if (user->UserType & kCryptoUserPasswordBased) {
        ConsolePrint("WARNING: unknown password-based user\n");
        *panel = true;
        return true;
      }
      ConsolePrint("BuildUser(): error building a user of type 0x%x\n", user->UserType);
      return false;
  }
}

}  // namespace

// Users, names and graphics borrow from root, so the tree must outlive the users. Whenever this
// fails after the argument check, no users remain but config->Root still names the tree, and a
// later FreeKorvaneConfiguration would free it.
EFI_STATUS BuildKorvaneUsers(PlistNode *root, const CHAR8 *last_login_ident, KorvaneConfig *config) {
  if (!root || !config) return EFI_INVALID_PARAMETER;
  ZeroMemory(config, sizeof(*config));
  config->Root = root;
  PlistNode *users = PlistDictGetOfKind(root, "CryptoUsers", kPlistArray);
  UINTN user_count = PlistArrayCount(users);
  if (user_count == 0) return EFI_NOT_FOUND;

  config->ExpectedPanelUsers = CountPanelUsers(users, &config->ExternalKeyUser);
  if (config->ExpectedPanelUsers) {
    config->PanelUsers = static_cast<CryptoUser **>(AllocateTrackedPool(config->ExpectedPanelUsers * sizeof(CryptoUser *)));
  }
  // An entry adds at most one link, so user_count elements suffice and the append below needs no
  // bound check.
  const CHAR8 **links = static_cast<const CHAR8 **>(AllocateTrackedPool(user_count * sizeof(const CHAR8 *)));
  if (!links || (config->ExpectedPanelUsers && !config->PanelUsers)) {
    if (links) FreeTrackedPool(links);
    if (config->PanelUsers) FreeTrackedPool(config->PanelUsers);
    config->PanelUsers = nullptr;
    ConsolePrint("No KVFDE users processed\n");
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN link_count = 0;
  UINTN built = 0;

  for (UINTN i = 0; i < user_count; i++) {
    PlistNode *entry = PlistArrayGet(users, i);
    if (!entry || entry->Kind != kPlistDict) continue;
    const CHAR8 *ident = PlistDictGetString(entry, "UserIdent");
    // The counting pass does not look at UserIdent, so an OS user without one is promised but not
    // built and shows up in the shortfall warning at the end.
    if (!ident) continue;
    UINT32 type = 0;
    bool typed = IntegerField(entry, "UserType", &type);
    if (typed && type == kCryptoUserOSLink) {
      // Links are only gathered here, because a link may come before the OS user it names.
      // Matching waits until the whole list has been read.
      const CHAR8 *os_user = PlistDictGetString(PlistDictGetOfKind(entry, "ExternalKeyProps", kPlistDict), "OS User UUID");
      if (os_user) links[link_count++] = os_user;
    }
    if (!typed) {
      ConsolePrint("BuildUser(): can't build user without type\n");
      continue;
    }
    CryptoUser *user = static_cast<CryptoUser *>(AllocateTrackedPool(sizeof(CryptoUser)));
    if (!user) continue;
    ZeroMemory(user, sizeof(*user));
    user->UserIdent = ident;
    user->Entry = entry;
    user->UserType = type;
    bool panel = false;
    if (!FileUser(user, config, &panel)) {
      FreeUser(user);
      continue;
    }
    // Counts every user that was filed, including a panel user dropped below for lack of room. The
    // build fails as empty only when this stays 0.
    built++;
    PlistNode *graphics = PlistDictGetOfKind(entry, "EFILoginGraphics", kPlistData);
    if (graphics && graphics->DataLength && graphics->Data && graphics->DataLength <= 0xFFFFFFFFu) {
      user->Graphics = graphics->Data;
      user->GraphicsLength = static_cast<UINT32>(graphics->DataLength);
    } else if (panel) {
      ConsolePrint("WARNING: No graphics for panel user (type 0x%x).\n", type);
    }
    CollectNames(user);
    if (last_login_ident && StringCompare(last_login_ident, ident) == 0) {
      config->Special.LastLoginUser = user;
      // Clearing the ident makes the first match final; a later entry with the same ident cannot
      // replace it.
      last_login_ident = nullptr;
    }
    if (panel) {
      // The array has exactly ExpectedPanelUsers slots. When the counting pass promised 0, for
      // example after an entry without a type, PanelUsers is null and this test keeps every panel
      // user out of it.
      if (config->PanelUserCount < config->ExpectedPanelUsers) {
        config->PanelUsers[config->PanelUserCount++] = user;
      } else {
        // Built but not kept: the panel holds only as many users as the description promised.
        if (config->Special.LastLoginUser == user) config->Special.LastLoginUser = nullptr;
        FreeUser(user);
      }
    }
  }

  for (UINT32 p = 0; p < config->PanelUserCount; p++)
    for (UINTN l = 0; l < link_count; l++)
      if (StringCompare(config->PanelUsers[p]->UserIdent, links[l]) == 0) config->PanelUsers[p]->HasLinkedExternalKey = true;
  FreeTrackedPool(links);

  if (built == 0) {
    ConsolePrint("ERROR: no panel or special users!\n");
    // FreeKorvaneConfiguration would free the tree too, but on failure it must survive. Root is
    // hidden during the call and restored afterwards, because the call also zeroes the config.
    PlistNode *kept_root = config->Root;
    config->Root = nullptr;
    FreeKorvaneConfiguration(config);
    config->Root = kept_root;
    ConsolePrint("No KVFDE users processed\n");
    return EFI_VOLUME_CORRUPTED;
  }
  if (config->PanelUserCount != config->ExpectedPanelUsers)
    ConsolePrint("WARNING: only built %d panel users; expecting %d\n", config->PanelUserCount, config->ExpectedPanelUsers);

  PlistNode *volume_keys = PlistDictGetOfKind(root, "WrappedVolumeKeys", kPlistArray);
  UINTN volume_key_count = PlistArrayCount(volume_keys);
  // A description without wrapped volume keys is refused even if its users were built. The count
  // must also fit the 32-bit field it is stored in.
  if (volume_key_count == 0 || volume_key_count > 0xFFFFFFFFu) {
    PlistNode *kept_root = config->Root;
    config->Root = nullptr;
    FreeKorvaneConfiguration(config);
    config->Root = kept_root;
    return EFI_VOLUME_CORRUPTED;
  }
  config->WrappedVolumeKeys = volume_keys;
  config->WrappedVolumeKeyCount = static_cast<UINT32>(volume_key_count);
  return EFI_SUCCESS;
}

// LastLoginUser is not freed, because it is a second pointer to a panel or special user and would
// be freed twice. ExternalKeyUser is a node of the tree and goes with Root. The final zeroing
// leaves a second call nothing to free.
void FreeKorvaneConfiguration(KorvaneConfig *config) {
  if (!config) return;
  for (UINT32 i = 0; i < config->PanelUserCount; i++) FreeUser(config->PanelUsers[i]);
  if (config->PanelUsers) FreeTrackedPool(config->PanelUsers);
  FreeUser(config->Special.MasterUser);
  FreeUser(config->Special.RecoveryUser);
  FreeUser(config->Special.DiskUser);
  if (config->Root) FreePlistNode(config->Root);
  ZeroMemory(config, sizeof(*config));
}
