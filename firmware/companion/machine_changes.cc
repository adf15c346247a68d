#include "companion/machine_changes.h"

#include "common/audio_device.h"
#include "common/maker_protocols.h"
#include "lib/console.h"
#include "lib/string_utils.h"

namespace {

constexpr UINTN kMaxChanges = 32;
constexpr UINTN kMaxKeysPerChange = 8;
constexpr UINT64 kTickMs = 100;

struct SmcChange {
  UINT64 atMs;
  UINTN count;
  SMC_KEY keys[kMaxKeysPerChange];
  UINT8 sizes[kMaxKeysPerChange];
  UINT8 values[kMaxKeysPerChange][kSmcMaxValueSize];
};

constinit SmcChange gChanges[kMaxChanges] = {};
constinit UINTN gChangeCount = 0;
constinit UINTN gApplied = 0;
constinit UINT64 gElapsedMs = 0;
constinit EFI_EVENT gTick = nullptr;

VOID EFIAPI Tick(EFI_EVENT, VOID *) {
  gElapsedMs += kTickMs;
  while (gApplied < gChangeCount && gChanges[gApplied].atMs <= gElapsedMs) {
    const SmcChange &c = gChanges[gApplied++];
    for (UINTN i = 0; i < c.count; i++) SmcStorePut(c.keys[i], c.values[i], c.sizes[i]);
    ConsolePrint("companion: SMC change %d of %d at %d ms\n", static_cast<int>(gApplied), static_cast<int>(gChangeCount),
                 static_cast<int>(gElapsedMs));
  }
}

bool ReadChange(const PlistNode *entry, SmcChange *change) {
  const PlistNode *at = PlistDictGetOfKind(entry, "At", kPlistInteger);
  const PlistNode *smc = PlistDictGetOfKind(entry, "SMC", kPlistDict);
  if (!at || at->Integer < 0 || !smc) return false;
  change->atMs = static_cast<UINT64>(at->Integer);
  change->count = 0;
  for (const PlistNode *key = smc->Child; key; key = key->Sibling) {
    if (key->Kind != kPlistKey || !key->Child || key->Child->Kind != kPlistData || StringLength(key->Text) != 4 ||
        key->Child->DataLength == 0 || key->Child->DataLength > kSmcMaxValueSize || change->count == kMaxKeysPerChange)
      return false;
    const CHAR8 *t = key->Text;
    UINTN n = change->count++;
    change->keys[n] = (UINT32(UINT8(t[0])) << 24) | (UINT32(UINT8(t[1])) << 16) | (UINT32(UINT8(t[2])) << 8) | UINT8(t[3]);
    change->sizes[n] = static_cast<UINT8>(key->Child->DataLength);
    __builtin_memcpy(change->values[n], key->Child->Data, key->Child->DataLength);
  }
  return true;
}

void Played(const CHAR8 *name, UINTN size, UINT32 milliseconds) {
  ConsolePrint("companion: sound %s (%d ms, %d bytes)\n", name, static_cast<int>(milliseconds), static_cast<int>(size));
}

void Beeped(const CHAR8 *source, UINT32 count, UINT32 tone, UINT32 duration) {
  ConsolePrint("companion: beep %s count %d tone %d duration %d\n", source, static_cast<int>(count),
               static_cast<int>(tone), static_cast<int>(duration));
}

constexpr AudioDeviceLog kLog = {Played, Beeped};

}  // namespace

void ApplySmcSchedule(EFI_BOOT_SERVICES *bs, const PlistNode *schedule) {
  if (!bs || !schedule || schedule->Kind != kPlistArray) return;
  gChangeCount = gApplied = 0;
  gElapsedMs = 0;
  for (UINTN i = 0; i < PlistArrayCount(schedule); i++) {
    const PlistNode *entry = PlistArrayGet(schedule, i);
    if (gChangeCount == kMaxChanges) {
      ConsolePrint("companion: SMCSchedule holds at most %d changes\n", static_cast<int>(kMaxChanges));
      break;
    }
    if (!entry || entry->Kind != kPlistDict || !ReadChange(entry, &gChanges[gChangeCount])) {
      ConsolePrint("companion: SMCSchedule entry %d is not {At, SMC} with at most %d keys\n", static_cast<int>(i),
                   static_cast<int>(kMaxKeysPerChange));
      continue;
    }
    // Kept in time order, so that the tick applies them front to back.
    UINTN at = gChangeCount++;
    while (at > 0 && gChanges[at - 1].atMs > gChanges[at].atMs) {
      SmcChange swap = gChanges[at - 1];
      gChanges[at - 1] = gChanges[at];
      gChanges[at] = swap;
      at--;
    }
  }
  if (gChangeCount == 0 || gTick) return;
  if (EFI_ERROR(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Tick, nullptr, &gTick)) ||
      EFI_ERROR(bs->SetTimer(gTick, TimerPeriodic, kTickMs * 10000)))
    ConsolePrint("companion: no timer for the SMC schedule\n");
}

void InstallCompanionAudio(EFI_BOOT_SERVICES *bs) {
  if (EFI_ERROR(InstallAudioDevices(bs, &kLog))) ConsolePrint("companion: the audio devices could not be installed\n");
}
