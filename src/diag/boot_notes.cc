/*
 * Holds the recovered restart keys and a one-time entropy seed in file-local records between the
 * step that fills them and the callers that take or wipe them.
 */
#include "diag/boot_notes.h"

#include "boot/boot_globals.h"
#include "diag/entropy_seed.h"
#include "lib/secure_zero.h"

namespace {

BootNoteKeys gKeys;
UINT8 gSeed[kEntropySeedLength];
bool gSeedHeld;

}  // namespace

void WriteBootNotesAndEntropySeed() {
  ProcessBootInfoPayload(gBoot.BootFlags, &gKeys.Kek, &gKeys.KernelKey);
  FillEntropySeed(gSeed, sizeof(gSeed));
  gSeedHeld = true;
}

BootNoteKeys *AuthenticatedRestartKeys() { return &gKeys; }

EFI_STATUS TakeEntropySeed(UINT8 *buffer, UINTN length) {
  if (!buffer || length != kEntropySeedLength) return EFI_INVALID_PARAMETER;
  if (!gSeedHeld) return EFI_NOT_READY;
  __builtin_memcpy(buffer, gSeed, kEntropySeedLength);
  SecureZeroMemory(gSeed, sizeof(gSeed));
  // Without this a second call would succeed and hand out the zeros just written.
  gSeedHeld = false;
  return EFI_SUCCESS;
}

void ClearBootNoteSecrets() {
  SecureZeroMemory(&gKeys, sizeof(gKeys));
  SecureZeroMemory(gSeed, sizeof(gSeed));
  gSeedHeld = false;
}
