#include "common/audio_device.h"

namespace {

constinit EFI_BOOT_SERVICES *gBs = nullptr;
constinit const AudioDeviceLog *gLog = nullptr;
constinit EFI_EVENT gTimer = nullptr;       // fires when the current recording has played
constinit EFI_EVENT gCompletion = nullptr;  // the caller's event for it; null when nothing plays

UINT32 Le32(const UINT8 *p) { return p[0] | (UINT32(p[1]) << 8) | (UINT32(p[2]) << 16) | (UINT32(p[3]) << 24); }
bool Is(const UINT8 *p, const char (&tag)[5]) {
  return p[0] == UINT8(tag[0]) && p[1] == UINT8(tag[1]) && p[2] == UINT8(tag[2]) && p[3] == UINT8(tag[3]);
}

// The INAM text of an INFO list's body.
void ReadInfoName(const UINT8 *p, UINTN size, WaveInfo *info) {
  if (size < 4 || !Is(p, "INFO")) return;
  for (UINTN at = 4; size - at >= 8;) {
    UINT32 length = Le32(p + at + 4);
    if (length > size - at - 8) return;
    if (Is(p + at, "INAM")) {
      UINTN n = 0;
      while (n < length && n + 1 < sizeof(info->name) && p[at + 8 + n]) {
        info->name[n] = static_cast<CHAR8>(p[at + 8 + n]);
        n++;
      }
      info->name[n] = 0;
      return;
    }
    at += 8 + length + (length & 1);
    if (at > size) return;
  }
}

VOID EFIAPI PlayedOut(EFI_EVENT, VOID *) {
  EFI_EVENT done = gCompletion;
  gCompletion = nullptr;
  if (done) gBs->SignalEvent(done);
}

EFI_STATUS EFIAPI Play(ORVEL_HD_AUDIO_PROTOCOL *, const VOID *sound, UINTN size, EFI_EVENT completion) {
  if (!sound || size == 0) return EFI_INVALID_PARAMETER;
  if (gCompletion) return EFI_NOT_READY;
  WaveInfo info;
  if (!ReadWaveInfo(sound, size, &info)) {
    info.milliseconds = kAudioUnreadableMs;
    info.name[0] = 0;
  }
  if (info.milliseconds == 0) info.milliseconds = 1;
  if (gLog && gLog->played) gLog->played(info.name[0] ? info.name : "?", size, info.milliseconds);
  gCompletion = completion;
  EFI_STATUS status = gBs->SetTimer(gTimer, TimerRelative, UINT64(info.milliseconds) * 10000);
  if (EFI_ERROR(status)) gCompletion = nullptr;
  return status;
}

EFI_STATUS EFIAPI AudioBeep(ORVEL_HD_AUDIO_PROTOCOL *, UINT32 count, UINT32 tone, UINT32 duration, UINT32 reserved) {
  if (reserved != 0) return EFI_INVALID_PARAMETER;
  if (gLog && gLog->beeped) gLog->beeped("audio", count, tone, duration);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GeneratorBeep(UINT32 count, UINT32 tone, UINT32 duration) {
  if (gLog && gLog->beeped) gLog->beeped("beepgen", count, tone, duration);
  return EFI_SUCCESS;
}

constinit ORVEL_HD_AUDIO_PROTOCOL gAudio = {Play, AudioBeep};
constinit ORVEL_BEEP_GEN_PROTOCOL gBeepGen = {GeneratorBeep};

}  // namespace

bool ReadWaveInfo(const void *data, UINTN size, WaveInfo *info) {
  if (!data || !info || size < 12) return false;
  const UINT8 *p = static_cast<const UINT8 *>(data);
  if (!Is(p, "RIFF") || !Is(p + 8, "WAVE")) return false;
  info->milliseconds = 0;
  info->name[0] = 0;
  UINT32 byteRate = 0;
  UINT64 dataBytes = 0;
  bool haveData = false;
  for (UINTN at = 12; size - at >= 8;) {
    UINT32 length = Le32(p + at + 4);
    if (length > size - at - 8) return false;
    const UINT8 *body = p + at + 8;
    if (Is(p + at, "fmt ") && length >= 16) byteRate = Le32(body + 8);
    if (Is(p + at, "data")) dataBytes = length, haveData = true;
    if (Is(p + at, "LIST")) ReadInfoName(body, length, info);
    at += 8 + UINTN(length) + (length & 1);
    if (at > size) break;
  }
  if (!haveData || byteRate == 0) return false;
  info->milliseconds = static_cast<UINT32>(dataBytes * 1000 / byteRate);
  return true;
}

EFI_STATUS InstallAudioDevices(EFI_BOOT_SERVICES *bs, const AudioDeviceLog *log) {
  if (!bs) return EFI_INVALID_PARAMETER;
  gBs = bs;
  gLog = log;
  gCompletion = nullptr;
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PlayedOut, nullptr, &gTimer);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE audio = nullptr;
  status = bs->InstallProtocolInterface(&audio, &gOrvelHighDefinitionAudioProtocolGuid, EFI_NATIVE_INTERFACE, &gAudio);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE beep = nullptr;
  return bs->InstallProtocolInterface(&beep, &gOrvelBeepGenProtocolGuid, EFI_NATIVE_INTERFACE, &gBeepGen);
}
