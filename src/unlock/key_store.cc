/*
 * Packs the secrets left by the unlock into one chained blob for the kernel, then wipes the
 * originals. CollectSources gathers pointers to whatever exists, BuildKeyStoreData sums the padded
 * sizes and WriteRecord copies each entry. A caller can ask for the size alone first, which wipes
 * nothing. Once the blob is written the sources are gone, so a later call finds no records.
 */
#include "unlock/key_store.h"

#include "boot/boot_globals.h"
#include "diag/boot_notes.h"
#include "handoff/device_tree.h"
#include "lib/console.h"
#include "lib/kernel_memory.h"
#include "lib/memory_utils.h"
#include "lib/secure_zero.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "unlock/unlock_state.h"

namespace {

constexpr UINTN kRecordUuidOffset = 12;
constexpr UINTN kRecordLengthOffset = 44;
constexpr UINTN kUuidSize = 16;

struct KeyStoreSource {
  UINT32 Type;
  UINT32 Subtype;
  const CHAR8 *UuidText;  // null: no UUID written
  const UINT8 *Data;
  UINT32 Length;
};

// As many as CollectSources can append; it does no bounds check, so a new kind of record needs a
// larger value here.
constexpr UINTN kMaxSources = 3;

// Header plus data, rounded up to 8: 5 data bytes give 53, so 56; 16 give 64.
UINTN RecordSize(UINT32 length) { return (kKeyStoreRecordHeaderSize + length + 7) & ~static_cast<UINTN>(7); }

// The records that exist now, in their order.
UINTN CollectSources(KeyStoreSource *sources) {
  UINTN count = 0;
  const UnlockResult *result = &gUnlock.Result;
  // The passphrase and KEK need a loaded configuration; the restart key below is taken without
  // one.
  if (gBoot.BootFlags & kBootKorvaneConfigLoaded) {
    if (result->UserIdent && result->Passphrase && result->PassphraseLength <= 0xFFFFFFFFu)
      sources[count++] = {kKeyStorePassphraseType, kKeyStorePassphraseSubtype, result->UserIdent,
                          reinterpret_cast<const UINT8 *>(result->Passphrase), static_cast<UINT32>(result->PassphraseLength)};
    if (result->Kek.Length && result->Kek.Length <= kUnlockKeyCapacity)
      sources[count++] = {kKeyStoreKekType, kKeyStoreKekSubtype, result->KekIdent, result->Kek.Bytes, result->Kek.Length};
  }
  const UnlockKeyRecord *payload = &AuthenticatedRestartKeys()->KernelKey;
  if (payload->Length && payload->Length <= kUnlockKeyCapacity)
    sources[count++] = {kKeyStorePayloadKeyType, kKeyStorePayloadKeySubtype, nullptr, payload->Bytes, payload->Length};
  return count;
}

void Publish() {
  // Without an unlocked user the reset user is not published either. Failures further down only
  // print a warning, and the blob is still built.
  if (!(gBoot.BootFlags & kBootKorvaneConfigLoaded) || !gUnlock.Result.UserIdent) return;
  DTNode *chosen = DTLookup("/chosen", false);
  if (!chosen) {
    ConsolePrint("WARNING: couldn't find /chosen node -> not publishing EFI Login user\n");
    return;
  }
  const CHAR8 *ident = gUnlock.Result.UserIdent;
  if (!DTAddProperty(chosen, "efilogin-unlock-ident", static_cast<UINT32>(StringSize(ident)), ident, true))
    ConsolePrint("WARNING: error publishing EFI Login unlock ident\n");
  const CryptoUser *reset = gUnlock.Outcome.ResetUser;
  if (reset && reset->UserIdent &&
      !DTAddProperty(chosen, "efilogin-reset-ident", static_cast<UINT32>(StringSize(reset->UserIdent)), reset->UserIdent, true))
    ConsolePrint("WARNING: error publishing EFI Login reset ident\n");
}

// Expects zeroed memory: the UUID of a source without one, the 16 bytes before the length and the
// tail padding are left unwritten.
void WriteRecord(UINT8 *at, UINTN next_offset, const KeyStoreSource &source) {
  UINT32 next = static_cast<UINT32>(next_offset);
  __builtin_memcpy(at, &next, sizeof(next));
  __builtin_memcpy(at + 4, &source.Type, sizeof(source.Type));
  __builtin_memcpy(at + 8, &source.Subtype, sizeof(source.Subtype));
  if (source.UuidText) {
    UINT8 uuid[kUuidSize] = {};
    ParseUuidText(source.UuidText, uuid);
    __builtin_memcpy(at + kRecordUuidOffset, uuid, sizeof(uuid));
  }
  __builtin_memcpy(at + kRecordLengthOffset, &source.Length, sizeof(source.Length));
  __builtin_memcpy(at + kKeyStoreRecordHeaderSize, source.Data, source.Length);
}

}  // namespace

EFI_STATUS BuildKeyStoreData(void **buffer, UINT32 *size, bool publish) {
  if (!size) return EFI_INVALID_PARAMETER;
  if (publish) Publish();
  KeyStoreSource sources[kMaxSources];
  UINTN count = CollectSources(sources);
  UINTN total = 0;
  for (UINTN i = 0; i < count; i++) total += RecordSize(sources[i].Length);
  // *size keeps its old value here, so a caller must preset it to tell that there are no records.
  if (total == 0) return EFI_SUCCESS;
  *size = static_cast<UINT32>(total);
  if (!buffer) return EFI_SUCCESS;

  // A buffer supplied by the caller must hold the whole total; its capacity is not checked.
  if (!*buffer) {
    UINT64 pages_size = total;
    UINT64 physical = AllocateKernelMemory(&pages_size, nullptr);
    if (!physical) {
      // The secrets go even when the blob cannot be made, so a retry would find nothing to pack.
      ClearUnlockSecrets();
      return EFI_OUT_OF_RESOURCES;
    }
    *buffer = reinterpret_cast<void *>(physical);
  }
  UINT8 *blob = static_cast<UINT8 *>(*buffer);
  ZeroMemory(blob, total);
  UINTN offset = 0;
  for (UINTN i = 0; i < count; i++) {
    UINTN next = offset + RecordSize(sources[i].Length);
    // Offsets count from the blob's start. With 5 and 16 data bytes the first record says 56, the
    // second says 0 as the last, and the blob is 120 bytes.
    WriteRecord(blob + offset, i + 1 < count ? next : 0, sources[i]);
    offset = next;
  }
  // Only after the last copy, since the sources point straight into the memory wiped here.
  ClearUnlockSecrets();
  return EFI_SUCCESS;
}

// Buffers are zeroed before they are freed, while their lengths are still known. Pointers and
// counts are then reset, so a second call has nothing to free.
void ClearUnlockSecrets() {
  if (gUnlock.VolumeKeys) {
    // Covers the full capacity, not just the count, so slots beyond the keys in use are wiped too.
    SecureZeroMemory(gUnlock.VolumeKeys, gUnlock.VolumeKeyCapacity * sizeof(UnwrappedVolumeKey));
    FreeTrackedPool(gUnlock.VolumeKeys);
  }
  gUnlock.VolumeKeys = nullptr;
  gUnlock.VolumeKeyCapacity = 0;
  gUnlock.VolumeKeyCount = 0;
  if (gUnlock.Result.Passphrase) {
    // One more byte than the length, for the terminator.
    SecureZeroMemory(gUnlock.Result.Passphrase, gUnlock.Result.PassphraseLength + 1);
    FreeTrackedPool(gUnlock.Result.Passphrase);
  }
  gUnlock.Result.Passphrase = nullptr;
  gUnlock.Result.PassphraseLength = 0;
  SecureZeroMemory(&gUnlock.Result.Kek, sizeof(gUnlock.Result.Kek));
  BootNoteKeys *restart = AuthenticatedRestartKeys();
  // This KEK is wiped as well, although CollectSources takes only KernelKey from the restart keys.
  SecureZeroMemory(&restart->Kek, sizeof(restart->Kek));
  SecureZeroMemory(&restart->KernelKey, sizeof(restart->KernelKey));
}
