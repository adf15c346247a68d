#include "ui/resources/preferences.h"

#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "ui/resources/archive_images.h"
#include "ui/resources/resource_archive.h"

namespace {

constexpr CHAR8 kIMEnabled[] = "preferences_isIMEnabled.int32";
constexpr CHAR8 kShowGuest[] = "preferences_showGuest.int32";
constexpr CHAR8 kRibbon[] = "preferences_good_samaritan_message_ribbon.png";

BOOLEAN FirstByteOr(const SystemPreferences *prefs, const CHAR8 *name, BOOLEAN whenAbsent) {
  const UINT8 *value = _SystemPreferencesGetInt32Value(prefs, name);
  return value ? value[0] != 0 : whenAbsent;
}

}  // namespace

UINTN SystemPreferencesCreate(SystemPreferences **out, EFI_FILE_PROTOCOL *volume) {
  if (!out) return UI_ERROR_LOG("sysPref is NULL");
  *out = nullptr;
  SystemPreferences *prefs = static_cast<SystemPreferences *>(AllocateZeroPool(sizeof(SystemPreferences)));
  if (!prefs) return UI_ERROR_LOG("no memory for the preferences");
  if (LWCreateLocalizedArchive(volume, u"preferences.efires", &prefs->archive) != 0 || !prefs->archive) {
    UI_ERROR_LOG("Could not load preferences.efires");
    prefs->archive = nullptr;
  }
  *out = prefs;
  return 0;
}

VOID SystemPreferencesDestroy(SystemPreferences *prefs) {
  if (!prefs) return;
  ArchiveRelease(prefs->archive);
  FreePoolIfAny(prefs);
}

const UINT8 *_SystemPreferencesGetInt32Value(const SystemPreferences *prefs, const CHAR8 *name, UINT64 *size) {
  if (size) *size = 0;
  if (!prefs || !prefs->archive || !name) return nullptr;
  VOID *data = nullptr;
  UINT64 length = 0;
  if (ArchiveGetData(prefs->archive, name, false, &data, &length, false) != 0 || !data || length == 0) return nullptr;
  if (length != 4) UI_ERROR_LOG("Size of filename:%s is expected to be 4 bytes", name);
  if (size) *size = length;
  return static_cast<const UINT8 *>(data);
}

BOOLEAN PreferencesIsIMEnabled(const SystemPreferences *prefs) { return FirstByteOr(prefs, kIMEnabled, true); }

BOOLEAN PreferencesShowGuest(const SystemPreferences *prefs) { return FirstByteOr(prefs, kShowGuest, false); }

DUPixel *PreferencesRibbonImage(const SystemPreferences *prefs, DUSize *size) {
  if (!prefs || !prefs->archive || !size) return nullptr;
  DUPixel *pixels = nullptr;
  UINTN bytes = 0;
  if (ArchiveCopyPNGImage(prefs->archive, kRibbon, &pixels, size, &bytes, false) != 0) return nullptr;
  return pixels;
}
