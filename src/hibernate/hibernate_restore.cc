// The resume: header and machine checks, the dark-wake decision, memory for the restore code, the runtime
// area and the image, the read and decryption of image1 with the preview and progress on screen, then the
// hand-off to the image's restore code.
#include "arch/arch.h"
#include "crypto/cbc.h"
#include "diag/performance_records.h"
#include "graphics/hibernate_splash.h"
#include "handoff/device_tree.h"
#include "handoff/firmware_features.h"
#include "handoff/memory_map_final.h"
#include "handoff/platform_model.h"
#include "hibernate/hibernate_read_plan.h"
#include "hibernate/hibernate_state.h"
#include "hibernate/hibernate_steps.h"
#include "lib/firmware_services.h"
#include "lib/pool.h"
#include "lib/secure_zero.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "platform/settings.h"

namespace {

constexpr UINT64 kPageSize = 4096;
constexpr UINT64 kTicksPerStamp = 256;
// Models whose graphics stay dark through the delay unless their firmware says it handles it.
const CHAR8 *const kNoGraphicsDelayModels[] = {"Orvel-Book9,1", "Orvel-Book9,2"};
constexpr UINT32 kFirmwareFeatureGraphicsDelay = 0x10000000;

static_assert(kProgressSampleBytes == kHandoffProgressSaveSize);

struct ResumeScreen {
  const UINT8 *Preview;
  UINTN PreviewSize;
  bool AfterUnlock;
  bool DarkWake;
  bool Progress;       // the progress cells are drawn and kept for the kernel
  UINT64 Now;          // seconds since 1970, 0 when unknown
  ScreenLockState Lock;
  UINT8 Samples[kProgressSampleBytes];
  UINT64 DisplayTime1, DisplayTime2;
};

// The boot screen of a resume: the preview (or the logo) and the progress cells.
void DrawResumeScreen(ResumeScreen *screen, bool locked) {
  screen->DisplayTime1 = ArchReadTsc() / kTicksPerStamp;
  SplashPreview(screen->Preview, screen->PreviewSize, 0, locked, screen->AfterUnlock);
  if (screen->Progress) ProgressInit(screen->Samples, sizeof screen->Samples);
  screen->DisplayTime2 = ArchReadTsc() / kTicksPerStamp;
}

void ShowPreviewNow(void *context) {
  auto *screen = static_cast<ResumeScreen *>(context);
  UINT32 lock_time = 0;
  __builtin_memcpy(&lock_time, screen->Preview + kPreviewLockTimeOffset, sizeof lock_time);
  screen->Lock = ScreenLockStateFor(screen->AfterUnlock, lock_time, screen->Now);
  if (!screen->DarkWake)
    DrawResumeScreen(screen, screen->Lock == kScreenLocked || screen->Lock == kScreenUnlockedAtLoader);
}

bool ModelCancelsGraphicsDelay() {
  const CHAR8 *model = PlatformModelName();
  if (!model || FirmwareFeatureSet(kFirmwareFeatureGraphicsDelay)) return false;
  for (const CHAR8 *name : kNoGraphicsDelayModels)
    if (StringCompare(model, name) == 0) return true;
  return false;
}

constinit ResumeScreen gScreen = {};

}  // namespace

ScreenLockState ScreenLockStateFor(bool after_unlock, UINT32 lock_time, UINT64 now) {
  if (after_unlock) return kScreenUnlockedAtLoader;
  if (lock_time == 0) return kScreenLockNone;
  if (now == 0 || now > lock_time) return kScreenLocked;
  return kScreenUnlocked;
}

EFI_STATUS RestoreHibernationImage(EFI_BLOCK_IO_PROTOCOL *block_io, EFI_DISK_IO_PROTOCOL *disk_io,
                                   ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL *reader, UINT64 image_offset, UINT8 *key,
                                   UINTN key_length, bool after_unlock) {
  if (!block_io || !block_io->Media || !disk_io) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  const UINT32 media_id = block_io->Media->MediaId;

  alignas(16) HibernationImageHeader header;
  EFI_STATUS status = disk_io->ReadDisk(disk_io, media_id, image_offset, sizeof header, &header);
  if (EFI_ERROR(status)) return status;
  if (header.Signature != kHibernateSignatureResumable) return EFI_LOAD_ERROR;
  if (EFI_ERROR(CheckHibernationHeader(&header))) return EFI_VOLUME_CORRUPTED;
  if (!HibernateMachineMatches(header.MachineSignature)) return EFI_INCOMPATIBLE_VERSION;

  gScreen = {};
  UINT8 wake_reason = 0;
  gScreen.DarkWake = DecideDarkWake(after_unlock, &wake_reason);
  gScreen.AfterUnlock = after_unlock;

  if (header.PerformanceDataAddress) {
    PerfInit(reinterpret_cast<void *>(static_cast<UINTN>(header.PerformanceDataAddress)), header.PerformanceDataSize);
    PerfMark("Start");
  }

  UINTN map_size = 0, map_key = 0, descriptor_size = 0;
  UINT32 descriptor_version = 0;
  EFI_MEMORY_DESCRIPTOR *snapshot = nullptr;
  GetCurrentMemoryMap(&map_size, &snapshot, &map_key, &descriptor_size, &descriptor_version);
  FreePoolIfAny(snapshot);
  const UINTN map_reserve = 2 * map_size;

  // The restore code and the runtime area go where the sleeping system expects them; the image buffer and
  // the hand-off block stay below 4 GiB, where the 32-bit restore code can reach them.
  EFI_PHYSICAL_ADDRESS restore = static_cast<UINT64>(header.RestoreCodePage) * kPageSize;
  EFI_PHYSICAL_ADDRESS runtime = static_cast<UINT64>(header.RuntimePage) * kPageSize;
  EFI_PHYSICAL_ADDRESS buffer_address = 0xFFFFFFFF;
  const UINT64 buffer_size = HibernateImageBufferSize(&header);
  if (EFI_ERROR(AllocateTrackedPages(AllocateAddress, EfiLoaderData, header.RestorePageCount, &restore)) ||
      EFI_ERROR(AllocateTrackedPages(AllocateAddress, EfiLoaderData, header.RuntimePageCount, &runtime)) ||
      EFI_ERROR(AllocateTrackedPages(AllocateMaxAddress, EfiLoaderData, buffer_size / kPageSize, &buffer_address)))
    return EFI_OUT_OF_RESOURCES;
  UINT8 *buffer = reinterpret_cast<UINT8 *>(buffer_address);
  __builtin_memcpy(buffer, &header, sizeof header);
  const auto *image = reinterpret_cast<const HibernationImageHeader *>(buffer);

  gScreen.Now = gHibernate.CurrentTime < header.SleepTime ? 0 : gHibernate.CurrentTime;
  UINT64 graphics_delay = gHibernate.GraphicsDelay;
  if (!(header.Options & kHibernateOptionKeepGraphicsDelay) || ModelCancelsGraphicsDelay()) graphics_delay = 0;
  gScreen.Progress = (header.Options & kHibernateOptionProgressSaved) != 0;
  gScreen.Lock = ScreenLockStateFor(after_unlock, 0, gScreen.Now);

  HibernateReadContext read = {};
  read.BlockIo = block_io;
  read.DiskIo = disk_io;
  read.Reader = reader;
  read.Buffer = buffer;
  read.GraphicsDelay = graphics_delay;
  read.ProgressSamples = gScreen.Samples;
  read.ProgressSamplesSize = sizeof gScreen.Samples;
  read.ProgressUpdates = gScreen.Progress && !gScreen.DarkWake;
  UINT64 preview_offset = 0, ready_offset = 0;
  if (HibernatePreviewRange(image, block_io->Media->BlockSize, &preview_offset, &ready_offset)) {
    // The preview's pages must be read (and decrypted) before it is drawn; reads stop there first.
    gScreen.Preview = buffer + preview_offset;
    gScreen.PreviewSize = header.PreviewSize;
    read.PreviewEnd = buffer + ready_offset;
    read.ShowPreview = ShowPreviewNow;
    read.ShowPreviewContext = &gScreen;
  } else if (!gScreen.DarkWake) {
    DrawResumeScreen(&gScreen, false);
  }

  alignas(16) AesKeySchedule schedule = {};
  __builtin_memcpy(read.Chain, kHibernateCbcInitialVector, sizeof read.Chain);
  if (header.EncryptedStart) {
    if (!key || key_length != kHibernateKeySize) return EFI_SECURITY_VIOLATION;
    EFI_TPL old_tpl = reader ? 0 : bs->RaiseTPL(TPL_HIGH_LEVEL);
    const int built = AesDecryptKey(key, static_cast<UINT32>(key_length), &schedule);
    if (!reader) bs->RestoreTPL(old_tpl);
    if (built != 0) return EFI_SECURITY_VIOLATION;
    read.Schedule = &schedule;
  }
  PerfMark("Start hibernate read");
  status = HibernateReadImage(&read);
  SecureZeroMemory(&schedule, sizeof schedule);
  // With a block reader the pieces are decrypted at the caller's priority, so a timer interrupt can save the
  // decryption's registers (the key among them) onto the stack below the read.
  SecureZeroFreeStack();
  if (EFI_ERROR(status)) return status;
  // Recording goes on in the image's own buffer, which never grows, up to the "End" before the jump.
  PerfMark("End hibernate read (bytes 0x%qx, encrypted 0x%qx)", header.Image1Size,
           header.EncryptedEnd - header.EncryptedStart);

  DTNode *chosen = DTLookup("/chosen", true);
  const UINT32 lock = gScreen.Lock;
  if (chosen) DTAddProperty(chosen, "IOScreenLockState", sizeof lock, &lock, true);

  HibernateHandoffInput handoff = {};
  handoff.Buffer = buffer;
  handoff.Chain = read.Chain;
  handoff.Key = key;
  handoff.KeyLength = key ? key_length : 0;
  handoff.ProgressSamples = gScreen.Progress ? gScreen.Samples : nullptr;
  handoff.MapReserve = map_reserve;
  handoff.WakeReason = wake_reason;
  handoff.DisplayTime1 = gScreen.DisplayTime1;
  handoff.DisplayTime2 = gScreen.DisplayTime2;
  return HibernateHandOff(&handoff);
}
