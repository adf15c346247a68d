#include "unlock/volume_key.h"

#include "boot/boot_globals.h"
#include "boot/recovery_start.h"
#include "boot/startup_keys.h"
#include "diag/boot_notes.h"
#include "diag/performance_records.h"
#include "hibernate/hibernate.h"
#include "lib/console.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"
#include "lib/named_event.h"
#include "lib/secure_zero.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "lib/utf.h"
#include "platform/login_window_events.h"
#include "platform/settings.h"
#include "loginwindow/passphrase_prompt.h"
#include "unlock/key_store.h"
#include "unlock/recovery_boot.h"

UnlockState gUnlock;

namespace {

constexpr UINT32 kVolatileAccess = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT8 kDoubleDensityScale = 2;

bool WrapVersionIsOne(const PlistNode *dict) {
  const PlistNode *version = PlistDictGetOfKind(dict, "WrapVersion", kPlistInteger);
  return version && version->Integer == 1;
}

void ForgetVolumeKeys() {
  if (gUnlock.VolumeKeys) {
    // Wipes the whole capacity, not just the counted slots, since an unwrap that failed may have
    // left bytes in a slot that was never counted.
    SecureZeroMemory(gUnlock.VolumeKeys, gUnlock.VolumeKeyCapacity * sizeof(UnwrappedVolumeKey));
    FreeTrackedPool(gUnlock.VolumeKeys);
  }
  gUnlock.VolumeKeys = nullptr;
  gUnlock.VolumeKeyCapacity = 0;
  gUnlock.VolumeKeyCount = 0;
}

void ForgetPassphrase(UnlockResult *result) {
  if (result->Passphrase) {
    // The length excludes the terminator, so one more byte is wiped. PassphraseLength must
    // therefore always describe the current buffer.
    SecureZeroMemory(result->Passphrase, result->PassphraseLength + 1);
    FreeTrackedPool(result->Passphrase);
  }
  result->Passphrase = nullptr;
  result->PassphraseLength = 0;
}

// The external ("revert") key: a KEK wrapped under a fixed key, for a volume being converted.
bool UnlockWithExternalKey() {
  const PlistNode *entry = gKorvaneConfig.ExternalKeyUser;
  if (!entry) return false;
  const PlistNode *version = PlistDictGetOfKind(PlistDictGetOfKind(entry, "ExternalKeyProps", kPlistDict),
                                                "revert-user-version", kPlistInteger);
  const PlistNode *wrapped = PlistDictGetOfKind(entry, "KeyWrappedKEKStruct", kPlistData);
  const CHAR8 *ident = PlistDictGetString(entry, "KeyEncryptingKeyIdent");
  // Every part is checked before a key is touched: both versions must be 1, and the wrapped KEK
  // and its ident must be present. Otherwise the caller goes on to the other ways of unlocking.
  if (!version || version->Integer != 1 || !wrapped || !WrapVersionIsOne(entry) || !ident) return false;

  UnlockKeyRecord revert_key;
  revert_key.Length = sizeof(kRevertKeyEncryptingKey);
  __builtin_memcpy(revert_key.Bytes, kRevertKeyEncryptingKey, sizeof(kRevertKeyEncryptingKey));
  UnlockKeyRecord kek;
  UINT32 tag = 0;
  bool ok = UnwrapKeyedStruct(&revert_key, wrapped->Data, wrapped->DataLength, &tag, &kek);
  SecureZeroMemory(&revert_key, sizeof(revert_key));
  if (!ok) return false;
  gUnlock.Result.KekIdent = ident;
  __builtin_memcpy(&gUnlock.Result.Kek, &kek, sizeof(kek));
  SecureZeroMemory(&kek, sizeof(kek));
  // The result is not passed on: true from this function means that the KEK was recovered, not
  // that a volume key was opened with it.
  UnwrapVolumeKeys(&gUnlock.Result);
  return true;
}

bool DoubleDensityOn() {
  UINT8 scale = 0;
  UINTN size = sizeof(scale);
  return !EFI_ERROR(
             gFirmware.RuntimeServices->GetVariable(u"UIScale", &kOrvelFirmwareVariableGuid, nullptr, &size, &scale)) &&
         scale >= kDoubleDensityScale;
}

bool RecoveryPresent() {
  EFI_FILE_PROTOCOL *file = nullptr;
  if (!EFI_ERROR(gBoot.RootDirectory->Open(gBoot.RootDirectory, &file, kRecoveryLoaderPath, EFI_FILE_MODE_READ, 0))) {
    file->Close(file);
    return true;
  }
  EFI_HANDLE image = nullptr;
  if (EFI_ERROR(FindRecoveryLoader(&image))) return false;
  // Only asked whether it exists: the window starts it again when chosen.
  gFirmware.BootServices->UnloadImage(image);
  return true;
}

UINT32 LoginFlags() {
  UINT32 flags = kLoginFlagAlways;
  if (DoubleDensityOn()) flags |= kLoginFlagDoubleDensity;
  if (gBoot.BootFlags & kBootHibernateResume) flags |= kLoginFlagHibernateResume;
  if (gBoot.RootDirectory && RecoveryPresent()) {
    flags |= kLoginFlagRecoveryPresent;
    // A recovery system that exists is always reported, but it is allowed only if the firmware
    // recovery flag is clear or the start came from the boot picker.
    if (!(gBoot.BootFlags & kBootFirmwareRecovery) || StartedFromBootPicker()) flags |= kLoginFlagRecoveryAllowed;
  }
  return flags;
}

void SignalLoginWindowEvent(const EFI_GUID *guid, const CHAR8 *name) {
  PerfMark("Start EfiLibNamedEventSignal for %s", name);
  EfiLibNamedEventSignal(guid);
  PerfMark("End EfiLibNamedEventSignal for %s", name);
}

}  // namespace

void ResetUnlockState() {
  // Must come before the zeroing, which would lose the pointers to the passphrase and the volume
  // keys while their buffers still held secrets.
  ClearUnlockSecrets();
  ZeroMemory(&gUnlock, sizeof(gUnlock));
  ResetRecoveryBootState();
}

// The login window calls this for each attempt, with context pointing at gUnlock.Result. A failed
// attempt leaves the result as it was; a good one replaces KEK, ident, passphrase and user
// together. Volume keys are not opened here but after the window has closed.
bool VerifyPassphraseFunction(LoginUI *, CryptoUser *user, const CHAR16 *passphrase, void *context) {
  UnlockResult *result = static_cast<UnlockResult *>(context);
  if (!user || !passphrase || !result) return false;
  CHAR8 *utf8 = DupUtf8FromUtf16(passphrase);
  if (!utf8) return false;
  UINTN length = StringLength(utf8);

  const PlistNode *wrapped = PlistDictGetOfKind(user->Entry, "PassphraseWrappedKEKStruct", kPlistData);
  const CHAR8 *ident = PlistDictGetString(user->Entry, "KeyEncryptingKeyIdent");
  UnlockKeyRecord kek;
  bool ok = wrapped && WrapVersionIsOne(user->Entry) && ident &&
            UnwrapPassphraseKek(reinterpret_cast<const UINT8 *>(utf8), length, wrapped->Data, wrapped->DataLength, &kek);
  if (!ok) {
    SecureZeroMemory(utf8, length + 1);
    FreeTrackedPool(utf8);
    return false;
  }
  __builtin_memcpy(&result->Kek, &kek, sizeof(kek));
  SecureZeroMemory(&kek, sizeof(kek));
  // The earlier passphrase is wiped and freed before its pointer is overwritten. From here on the
  // result owns utf8, so it is not freed on this path.
  ForgetPassphrase(result);
  result->KekIdent = ident;
  result->Passphrase = utf8;
  result->PassphraseLength = length;
  result->UserIdent = user->UserIdent;
  return true;
}

bool UnwrapVolumeKeys(UnlockResult *result) {
  if (!result) return false;
  // Old keys go first, even if the checks below then fail, so keys of an earlier KEK do not remain
  // beside a new one.
  ForgetVolumeKeys();
  UINTN count = gKorvaneConfig.WrappedVolumeKeyCount;
  if (count == 0 || result->Kek.Length == 0) return false;
  gUnlock.VolumeKeys = static_cast<UnwrappedVolumeKey *>(AllocateTrackedPool(count * sizeof(UnwrappedVolumeKey)));
  if (!gUnlock.VolumeKeys) return false;
  ZeroMemory(gUnlock.VolumeKeys, count * sizeof(UnwrappedVolumeKey));
  gUnlock.VolumeKeyCapacity = count;

  UINTN n = 0;
  for (UINTN i = 0; i < count; i++) {
    PlistNode *entry = PlistArrayGet(gKorvaneConfig.WrappedVolumeKeys, i);
    if (!entry || entry->Kind != kPlistDict) continue;
    const CHAR8 *ident = PlistDictGetString(entry, "KeyEncryptingKeyIdent");
    if (!ident) continue;
    // Volume keys of another KEK are not even tried.
    if (result->KekIdent && StringCompare(result->KekIdent, ident) != 0) continue;
    const PlistNode *wrapped = PlistDictGetOfKind(entry, "KEKWrappedVolumeKeyStruct", kPlistData);
    if (!wrapped || !WrapVersionIsOne(entry)) continue;
    UnwrappedVolumeKey *out = &gUnlock.VolumeKeys[n];
    // On failure n does not move and the next entry reuses the slot, which keeps the opened keys
    // contiguous from index 0.
    if (!UnwrapKeyedStruct(&result->Kek, wrapped->Data, wrapped->DataLength, &out->KeyTag, &out->Key)) continue;
    out->Entry = entry;
    n++;
    // A KEK from an authenticated restart may arrive without an ident; the first entry it opens
    // supplies one. With entries for A, B and B and a KEK for B, the first fails, the second opens
    // and sets B, and the third is then tried by ident.
    if (!result->KekIdent) result->KekIdent = ident;
  }
  gUnlock.VolumeKeyCount = n;
  return n > 0;
}

void HandleLoginOutcome(const LoginOutcome *outcome) {
  UINT32 code = outcome ? outcome->Code : kLoginOutcomeNone;
  if (RecoveryBootArmed() && code != kLoginOutcomeGuest) DisarmRecoveryBoot();
  switch (code) {
    case kLoginOutcomeShutdown:
    case kLoginOutcomeShutdownLowBattery:
      ClearUnlockSecrets();
      // A hibernated system keeps its resume record across the power cycle.
      SaveHibernateRtcVariables();
      gFirmware.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
      FatalError("Shutdown failed\n");
    case kLoginOutcomeRestart:
      ClearUnlockSecrets();
      SaveHibernateRtcVariables();
      gFirmware.RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
      FatalError("Restart failed\n");
    case kLoginOutcomeGuest:
      ConsolePrint("| ===> BOOT TO GUEST USER\n");
      SetRecoveryBootMode("guest", 5, kVolatileAccess);
      StartRecoverySystem();
      FatalError("ERROR!!! Unable to boot recovery guest mode");
    case kLoginOutcomePasswordReset:
      ConsolePrint("| ===> BOOT TO FDE RECOVERY\n");
      SetRecoveryBootMode("fde-password-reset", 18, kVolatileAccess);
      StartRecoverySystem();
      FatalError("ERROR!!! Unable to boot recovery OS for FDE recovery");
    default:
      return;
  }
}

EFI_STATUS UnlockKorvaneVolumeKey(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table, bool *show_graphics) {
  if (!show_graphics) return EFI_INVALID_PARAMETER;
  UnlockResult *result = &gUnlock.Result;
  // The authenticated restart's KEK moves into the result; the boot-note copy goes.
  BootNoteKeys *restart = AuthenticatedRestartKeys();
  if (restart->Kek.Length && restart->Kek.Length <= kUnlockKeyCapacity) {
    __builtin_memcpy(&result->Kek, &restart->Kek, sizeof(result->Kek));
  }
  SecureZeroMemory(&restart->Kek, sizeof(restart->Kek));

  if (UnlockWithExternalKey()) return EFI_SUCCESS;

  *show_graphics = false;
  LoginUICallbacks callbacks = {VerifyPassphraseFunction, result, ArmRecoveryBoot, nullptr};
  UINT32 flags = LoginFlags();

  if (result->Kek.Length && UnwrapVolumeKeys(result)) {
    *show_graphics = true;
    return EFI_SUCCESS;
  }

  LoginUI *ui = nullptr;
  PerfMark("Start LoginWindow Initialize");
  EFI_STATUS status = FDELoginUIInitializeUsers(&ui, image_handle, system_table, gBoot.RootDirectory,
                                                gKorvaneConfig.PanelUserCount, gKorvaneConfig.PanelUsers,
                                                &gKorvaneConfig.Special, flags, &callbacks);
  PerfMark("End LoginWindow Initialize");
  if (EFI_ERROR(status)) return status;
  bool windowShown = false;
  if (status == EFI_SUCCESS && ui && !result->Passphrase) {
    SignalLoginWindowEvent(&gOrvelEfiLoginWindowEnterGuid, "gOrvelEfiLoginWindowEnterGuid");
    status = FDELoginUIRunLoop(ui, &gUnlock.Outcome);
    SignalLoginWindowEvent(&gOrvelEfiLoginWindowExitGuid, "gOrvelEfiLoginWindowExitGuid");
    // A window that could not be shown left no outcome, and the console asks instead.
    windowShown = status == EFI_SUCCESS || gUnlock.Outcome.Code != kLoginOutcomeNone;
    // The UI goes at once: its screen buffer and the fields' glyphs showed what was typed. A window that was
    // shown leaves its last frame on the display.
    FDELoginUIDestroy(ui);
    ui = nullptr;
    if (EFI_ERROR(status)) return status;
  }
  if (!windowShown && !result->Passphrase) {
    if (FDEPassphrasePromptRun(gKorvaneConfig.PanelUserCount, gKorvaneConfig.PanelUsers, &gKorvaneConfig.Special,
                               &callbacks, &gUnlock.Outcome) != 0)
      ConsolePrint("No login window to show; going on without unlocking\n");
    // After a console unlock the boot goes on as an ordinary one, with its logo.
    else if (gUnlock.Outcome.Code == kLoginOutcomePasswordAccepted)
      *show_graphics = true;
  }

  HandleLoginOutcome(&gUnlock.Outcome);
  UnwrapVolumeKeys(result);
  return EFI_SUCCESS;
}

EFI_STATUS LookupKorvaneVolumeKey(const UINT8 *uuid, UINT8 *key, UINTN capacity) {
  if (!uuid || !key) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < gUnlock.VolumeKeyCount; i++) {
    const UnwrappedVolumeKey *element = &gUnlock.VolumeKeys[i];
    const CHAR8 *ident = PlistDictGetString(element->Entry, "VolumeKeyIdent");
    UINT8 bytes[16];
    // Idents are compared as 16 parsed bytes, not as text. An entry whose ident is missing or
    // cannot be parsed is skipped, and the first match wins.
    if (!ident || !ParseUuidText(ident, bytes) || CompareMemory(bytes, uuid, sizeof(bytes)) != 0) continue;
    // Never writes more than capacity bytes: a 32-byte key with a capacity of 16 copies 16. With a
    // shorter key the rest of the buffer is left untouched.
    UINTN length = element->Key.Length < capacity ? element->Key.Length : capacity;
    __builtin_memcpy(key, element->Key.Bytes, length);
    return EFI_SUCCESS;
  }
  return EFI_NO_MAPPING;
}
