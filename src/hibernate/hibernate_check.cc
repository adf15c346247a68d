// The hibernation check at start: consume the hibernation record, find the image, learn the clocks and the
// graphics delay, and resume at once when the SMC holds the key's mask.
#include "arch/arch.h"
#include "boot/boot_globals.h"
#include "hibernate/hibernate_state.h"
#include "lib/firmware_services.h"
#include "lib/number_parse.h"
#include "lib/secure_zero.h"
#include "platform/settings.h"

namespace {

constexpr UINT64 kDefaultGraphicsDelayMs = 3500;
// Longer than any real delay; keeps the conversion to ticks inside 64 bits.
constexpr UINT64 kMaxGraphicsDelayMs = 1'000'000;
constexpr UINT64 kFemtosecondsPerMillisecond = 1'000'000'000'000ull;
constexpr UINTN kMaxDelayText = 31;
constexpr UINTN kSmcMaskSize = 32;
constexpr UINT32 kSmcWakeTimeScale = 10;
constexpr UINT8 kRecordSignature[4] = {'O', 'R', 'V', 'L'};

// Reads a variable that must hold exactly `size` bytes and deletes it when it exists, so that it is consumed
// whether or not it was usable. True when it was read whole.
bool ConsumeVariable(const CHAR16 *name, void *buffer, UINTN size) {
  UINTN read = size;
  EFI_STATUS status = gFirmware.RuntimeServices->GetVariable(name, &kOrvelBootVariableGuid, nullptr, &read, buffer);
  if (status == EFI_NOT_FOUND) return false;
  gFirmware.RuntimeServices->SetVariable(name, &kOrvelBootVariableGuid, 0, 0, nullptr);
  return !EFI_ERROR(status) && read == size;
}

bool ConsumeRecord(HibernateRtcRecord *record) {
  if (ConsumeVariable(kHibernateSwitchVarsName, record, sizeof *record)) return true;
  if (!ConsumeVariable(kHibernateBootSignatureName, record->BooterSignature, sizeof record->BooterSignature))
    return false;
  if (!ConsumeVariable(kHibernateBootImageKeyName, record->MaskedKey, sizeof record->MaskedKey)) return false;
  __builtin_memcpy(record->Signature, kRecordSignature, sizeof kRecordSignature);
  record->Revision = 1;
  return true;
}

// "boot-gfx-delay" in milliseconds: the default when absent, 0 when it cannot be read.
UINT64 GraphicsDelayMs() {
  UINTN size = 0;
  EFI_STATUS status = gFirmware.RuntimeServices->GetVariable(kHibernateGraphicsDelayName, &kOrvelBootVariableGuid,
                                                             nullptr, &size, nullptr);
  if (status == EFI_NOT_FOUND) return kDefaultGraphicsDelayMs;
  if (status != EFI_BUFFER_TOO_SMALL || size > kMaxDelayText) return 0;
  CHAR8 text[kMaxDelayText + 1] = {};
  if (EFI_ERROR(gFirmware.RuntimeServices->GetVariable(kHibernateGraphicsDelayName, &kOrvelBootVariableGuid, nullptr,
                                                       &size, text)))
    return 0;
  text[size < kMaxDelayText ? size : kMaxDelayText] = 0;
  return ParseDecimal(text);
}

// The delay as timer ticks, which count like the time-stamp counter from reset. Without a timer there is no
// delay to wait for.
UINT64 GraphicsDelayTicks(UINT64 delay_ms) {
  void *cpu = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &cpu))) cpu = nullptr;
  gHibernate.Cpu = static_cast<EFI_CPU_ARCH_PROTOCOL *>(cpu);
  if (!gHibernate.Cpu || delay_ms == 0) return 0;
  UINT64 value = 0, period = 0;
  if (EFI_ERROR(gHibernate.Cpu->GetTimerValue(gHibernate.Cpu, 0, &value, &period)) || period == 0) return 0;
  if (delay_ms > kMaxGraphicsDelayMs) delay_ms = kMaxGraphicsDelayMs;
  return delay_ms * kFemtosecondsPerMillisecond / period;
}

void ReadSmcWakeTime() {
  UINTN size = 0;
  if (!gHibernate.Smc || gFirmware.RuntimeServices->GetVariable(kHibernateSmcReadName, &kOrvelBootVariableGuid, nullptr,
                                                            &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return;
  UINT8 clwk[2] = {};
  if (!EFI_ERROR(HibernateSmcRead("CLWK", sizeof clwk, clwk)))
    gHibernate.SmcWakeTime = static_cast<UINT32>(clwk[0] << 8 | clwk[1]) * kSmcWakeTimeScale;
}

// Unmasks the key copy with the SMC's mask when it has one; the SMC's copy is cleared either way, so the key
// exists in one place only. True when the key is now clear.
bool UnmaskWithSmc() {
  UINT8 mask[kSmcMaskSize] = {};
  if (EFI_ERROR(HibernateSmcRead("HBKP", sizeof mask, mask))) return false;
  bool clear = false;
  for (UINTN i = 0; i < kHibernateKeySize; i++) {
    gHibernate.Key[i] ^= mask[i];
    clear |= mask[i] != 0;
  }
  SecureZeroMemory(mask, sizeof mask);
  HibernateSmcWrite("HBKP", sizeof mask, mask);
  return clear;
}

}  // namespace

UINT64 HibernateEpochSeconds(const EFI_TIME *t) {
  static constexpr UINT16 kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (!t || t->Year < 1970 || t->Month < 1 || t->Month > 12 || t->Day < 1 || t->Day > 31) return 0;
  UINT64 days = 0;
  for (UINT32 year = 1970; year < t->Year; year++) days += (year % 4 == 0) ? 366 : 365;
  days += kDaysBeforeMonth[t->Month - 1];
  if (t->Month > 2 && t->Year % 4 == 0) days++;
  days += t->Day - 1;
  return days * 86400 + t->Hour * 3600ull + t->Minute * 60ull + t->Second;
}

bool CheckHibernate(HibernateDescriptor *descriptor) {
  if (gBoot.BootFlags & kBootSafeMode) return false;
  if (!ConsumeRecord(&gHibernate.Record)) return false;
  gHibernate.KeyLength = kHibernateKeySize;
  __builtin_memcpy(gHibernate.Key, gHibernate.Record.MaskedKey, kHibernateKeySize);

  EFI_TIME now = {};
  gHibernate.CurrentTime =
      EFI_ERROR(gFirmware.RuntimeServices->GetTime(&now, nullptr)) ? 0 : HibernateEpochSeconds(&now);

  BootImageLocation location = {};
  if (EFI_ERROR(LocateBootImage(&location))) HibernateResetMachine();
  gHibernate.BlockIo = location.BlockIo;
  gHibernate.DiskIo = location.DiskIo;
  gHibernate.ImageOffset = location.Offset;
  EFI_DEVICE_PATH_PROTOCOL *remaining = location.DevicePath;
  EFI_HANDLE reader_handle = nullptr;
  void *reader = nullptr;
  if (!EFI_ERROR(gFirmware.BootServices->LocateDevicePath(&gOrvelHibernateBlockReaderProtocolGuid, &remaining,
                                                          &reader_handle)) &&
      !EFI_ERROR(
          gFirmware.BootServices->HandleProtocol(reader_handle, &gOrvelHibernateBlockReaderProtocolGuid, &reader)))
    gHibernate.Reader = static_cast<ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL *>(reader);
  gFirmware.BootServices->FreePool(location.DevicePath);
  bool pending_unlock = location.HasVolumeUuid;

  gHibernate.GraphicsDelay = GraphicsDelayTicks(GraphicsDelayMs());

  void *smc = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->LocateProtocol(&gOrvelSmcIoProtocolGuid, nullptr, &smc))) smc = nullptr;
  gHibernate.Smc = static_cast<ORVEL_SMC_IO_PROTOCOL *>(smc);
  ReadSmcWakeTime();

  gHibernate.BooterStart = ArchReadTsc();

  if (pending_unlock && UnmaskWithSmc()) pending_unlock = false;
  if (pending_unlock) {
    if (descriptor) __builtin_memcpy(descriptor->Bytes, location.VolumeUuid, sizeof descriptor->Bytes);
    return true;
  }
  RestoreHibernationImage(gHibernate.BlockIo, gHibernate.DiskIo, gHibernate.Reader, gHibernate.ImageOffset,
                          gHibernate.Key, kHibernateKeySize, false);
  HibernateResetMachine();
}

void FinishFDEHibernate(UINT8 *volume_key, UINTN key_length) {
  if (volume_key && key_length != 0 && key_length == gHibernate.KeyLength) {
    for (UINTN i = 0; i < key_length; i++) volume_key[i] ^= gHibernate.Key[i];
    RestoreHibernationImage(gHibernate.BlockIo, gHibernate.DiskIo, gHibernate.Reader, gHibernate.ImageOffset,
                            volume_key, key_length, true);
  }
  if (volume_key) SecureZeroMemory(volume_key, key_length);
  HibernateResetMachine();
}
