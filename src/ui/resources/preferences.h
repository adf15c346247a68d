// The preferences the installed system left for the pre-boot interface: tiny files in "preferences.efires".
// Without the archive every lookup gives its default.
#pragma once

#include "efi/simple_file_system.h"
#include "efi/types.h"
#include "ui/drawing/geometry.h"

struct Archive;

struct SystemPreferences {
  Archive *archive;  // null when "preferences.efires" could not be loaded
};

// Allocates the handle and loads the archive below root (a load failure is logged and leaves an empty handle).
// 0, or 1 without an out pointer or memory.
UINTN SystemPreferencesCreate(SystemPreferences **out, EFI_FILE_PROTOCOL *volume);
// Releases the archive and the handle; null is ignored.
VOID SystemPreferencesDestroy(SystemPreferences *prefs);

// The bytes of a 4-byte entry, or null when absent. An entry of another size is logged and still returned;
// *size, when given, receives its real size.
const UINT8 *_SystemPreferencesGetInt32Value(const SystemPreferences *prefs, const CHAR8 *name, UINT64 *size = nullptr);

// Input methods enabled: the entry's first byte; true when absent.
BOOLEAN PreferencesIsIMEnabled(const SystemPreferences *prefs);
// Show the guest user: false when absent.
BOOLEAN PreferencesShowGuest(const SystemPreferences *prefs);
// The message ribbon picture in new pixels the caller frees, or null when there is none.
DUPixel *PreferencesRibbonImage(const SystemPreferences *prefs, DUSize *size);
