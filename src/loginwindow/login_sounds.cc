#include "loginwindow/login_sounds.h"

#include "lib/firmware_services.h"
#include "lib/pool.h"
#include "lib/tracked_events.h"
#include "lib/ui_error_log.h"
#include "loginwindow/login_window.h"
#include "loginwindow/login_window_internal.h"
#include "platform/beep_gen.h"
#include "platform/hd_audio.h"
#include "ui/hardware/early_model.h"
#include "ui/resources/resource_archive.h"

namespace {

// Tone and duration of a beep; the early models count them in finer units.
constexpr UINT32 kBeepTone = 200;
constexpr UINT32 kBeepDuration = 150;
// Both early values are 1000 times the usual ones: 200 becomes 200000 and 150 becomes 150000.
constexpr UINT32 kEarlyBeepTone = 200000;
constexpr UINT32 kEarlyBeepDuration = 150000;

// Declared ahead because Play and SoundCompleted refer to each other.
BOOLEAN Play(LoginWindow *lw, const VOID *data, UINTN size);

// The queue moves forward by one; the last entry becomes empty.
VOID ShiftQueue(LWSoundQueueEntry *queue) {
  // Entries are packed from the front and a null data pointer marks the end, so the last slot must
  // be emptied, or its entry would be there twice.
  for (UINT32 i = 0; i + 1 < kLWSoundQueueLength; i++) queue[i] = queue[i + 1];
  queue[kLWSoundQueueLength - 1] = {nullptr, 0};
}

// Hands the oldest waiting sound to the device when none plays. The caller holds TPL_NOTIFY.
VOID PlayNext(LoginWindow *lw) {
  LWSounds *sounds = &lw->sounds;
  if (sounds->busy || !sounds->queue || !sounds->queue[0].data) return;
  LWSoundQueueEntry next = sounds->queue[0];
  ShiftQueue(sounds->queue);
  Play(lw, next.data, next.size);
}

UINT64 PlayNext_deferred(RunLoop *, UINT64 window, UINT64) {
  EFI_TPL old = gFirmware.BootServices->RaiseTPL(TPL_NOTIFY);
  PlayNext(reinterpret_cast<LoginWindow *>(window));
  gFirmware.BootServices->RestoreTPL(old);
  return 0;
}

// The completion only notes that the device is free and posts the next sound.
VOID EFIAPI SoundCompleted(EFI_EVENT, VOID *context) {
  LoginWindow *lw = static_cast<LoginWindow *>(context);
  lw->sounds.busy = false;
  _LW_Post(PlayNext_deferred, lw, "_LW_PlayNextSound");
}

BOOLEAN Play(LoginWindow *lw, const VOID *data, UINTN size) {
  LWSounds *sounds = &lw->sounds;
  // The previous sound has ended: its event is done with.
  if (sounds->playing) {
    CloseTrackedEvent(sounds->playing);
    sounds->playing = nullptr;
  }
  EFI_EVENT event = nullptr;
  EFI_STATUS status = CreateTrackedEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SoundCompleted, lw, &event);
  if (EFI_ERROR(status)) {
    UI_ERROR_LOG("CreateEvent failed for the sound: %d", status);
    return false;
  }
  sounds->playing = event;
  sounds->busy = true;
  status = sounds->hdAudio->Play(sounds->hdAudio, data, size, event);
  if (EFI_ERROR(status)) {
    UI_ERROR_LOG("hdAudio->Play failed: %d", status);
    sounds->busy = false;
    CloseTrackedEvent(event);
    sounds->playing = nullptr;
    return false;
  }
  return true;
}

}  // namespace

BOOLEAN _LW_NarrixPlaySound(LoginWindow *lw, const CHAR8 *name) {
  if (!name) return true;
  if (!lw) return false;
  LWSounds *sounds = &lw->sounds;
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (!bs) return false;
  if (!sounds->queue) {
    sounds->queue =
        static_cast<LWSoundQueueEntry *>(AllocateZeroPool(kLWSoundQueueLength * sizeof(LWSoundQueueEntry)));
    if (!sounds->queue) return UI_ERROR_LOG("no memory for the sound queue"), false;
  }
  // The audio device is looked for once per window: a machine without one does not log it at every key.
  if (!sounds->hdAudio && !sounds->hdAudioLookedUp) {
    sounds->hdAudioLookedUp = true;
    EFI_STATUS located = bs->LocateProtocol(&gOrvelHighDefinitionAudioProtocolGuid, nullptr,
                                 reinterpret_cast<VOID **>(&sounds->hdAudio));
    if (EFI_ERROR(located) || !sounds->hdAudio) {
      sounds->hdAudio = nullptr;
      if (!EFI_ERROR(located)) located = EFI_NOT_FOUND;
      UI_ERROR_LOG("gOrvelHighDefinitionAudioProtocolGuid not found:%d", located);
    }
  }
  if (!sounds->archive && LWCreateLocalizedArchive(lw->root, u"sound.efires", &sounds->archive) != 0) {
    sounds->archive = nullptr;
    UI_ERROR_LOG("Could not load sound.efires");
  }
  // Nothing can be heard: the caller beeps instead.
  if (!sounds->hdAudio || !sounds->archive) return false;

  VOID *data = nullptr;
  UINT64 length = 0;
  UINTN result = ArchiveGetData(sounds->archive, name, false, &data, &length, false);
  if (result != 0 || !data) {
    UI_ERROR_LOG("ArchiveGetData failed for %s result:%d", name, result);
    return false;
  }

  // The completion notification clears busy at TPL_CALLBACK; the queue changes only here and in the loop.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  BOOLEAN handed = true;
  LWSoundQueueEntry *queue = sounds->queue;
  if (sounds->busy || queue[0].data) {
    // Behind the waiting ones, so that sounds keep their order.
    UINT32 free = 0;
    while (free < kLWSoundQueueLength && queue[free].data) free++;
    if (free == kLWSoundQueueLength) {
      // Full: the oldest waiting sound gives way.
      ShiftQueue(queue);
      free = kLWSoundQueueLength - 1;
    }
    queue[free] = {data, static_cast<UINTN>(length)};
    PlayNext(lw);
  } else {
    handed = Play(lw, data, static_cast<UINTN>(length));
  }
  bs->RestoreTPL(old);
  return handed;
}

VOID _LW_Beep(LoginWindow *lw, UINT32 count) {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (!lw || !bs) return;
  ORVEL_BEEP_GEN_PROTOCOL *beepGen = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&gOrvelBeepGenProtocolGuid, nullptr, reinterpret_cast<VOID **>(&beepGen));
  if (EFI_ERROR(status) || !beepGen) {
    beepGen = nullptr;
    if (!lw->sounds.hdAudio && !lw->sounds.hdAudioLookedUp) {
      lw->sounds.hdAudioLookedUp = true;
      ORVEL_HD_AUDIO_PROTOCOL *audio = nullptr;
      status = bs->LocateProtocol(&gOrvelHighDefinitionAudioProtocolGuid, nullptr, reinterpret_cast<VOID **>(&audio));
      if (!EFI_ERROR(status) && audio) lw->sounds.hdAudio = audio;
    }
    if (!lw->sounds.hdAudio) {
      UI_ERROR_LOG("Cannot located protocol for BeepGen: %d", EFI_ERROR(status) ? status : EFI_NOT_FOUND);
      return;
    }
  }
  BOOLEAN early = IsEarlyModel();
  UINT32 tone = early ? kEarlyBeepTone : kBeepTone;
  UINT32 duration = early ? kEarlyBeepDuration : kBeepDuration;
  if (beepGen) {
    // One beep at the generator's own pitch first, then the asked ones.
    status = beepGen->OrvelBeepGenBeep(1, 0, 400);
    if (EFI_ERROR(status)) UI_ERROR_LOG("Cannot BeepGen->OrvelBeepGenBeep with err: %d", status);
    status = beepGen->OrvelBeepGenBeep(count, tone, duration);
    if (EFI_ERROR(status)) UI_ERROR_LOG("Cannot BeepGen->OrvelBeepGenBeep with err: %d", status);
    return;
  }
  lw->sounds.hdAudio->Beep(lw->sounds.hdAudio, count, tone, duration, 0);
}

VOID _LW_SoundsDestroy(LoginWindow *lw) {
  if (!lw) return;
  LWSounds *sounds = &lw->sounds;
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  // What was asked for is heard to its end: a sound that still plays reads the archive and will signal its
  // event, and the loop that would start the waiting ones has ended.
  for (UINT32 waited = 0; bs && (sounds->busy || (sounds->queue && sounds->queue[0].data)) && waited < kLWSoundDrainMs;
       waited++) {
    if (!sounds->busy) {
      EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
      PlayNext(lw);
      bs->RestoreTPL(old);
    }
    bs->Stall(1000);
  }
  if (sounds->busy) {
    UI_ERROR_LOG("the last sound did not end; its event and archive stay");
    sounds->queue = nullptr;
    sounds->hdAudio = nullptr;
    return;
  }
  if (sounds->playing && bs) CloseTrackedEvent(sounds->playing);
  sounds->playing = nullptr;
  FreePoolIfAny(sounds->queue);
  sounds->queue = nullptr;
  ArchiveRelease(sounds->archive);
  sounds->archive = nullptr;
  sounds->hdAudio = nullptr;
  sounds->hdAudioLookedUp = false;
}
