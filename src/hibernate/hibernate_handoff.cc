// The end of a resume: the hand-off block for the restore code, the exit from boot services, the memory map
// converted for the runtime area the sleeping system uses, the checked copy of the restore pages and the jump.
#include "arch/arch.h"
#include "boot/boot_globals.h"
#include "boot/quiesce.h"
#include "diag/performance_records.h"
#include "graphics/graphics_output.h"
#include "graphics/kernel_video.h"
#include "handoff/boot_args.h"
#include "handoff/device_tree.h"
#include "handoff/memory_map_final.h"
#include "hibernate/hibernate_state.h"
#include "hibernate/hibernate_steps.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/memory_map.h"
#include "lib/secure_zero.h"
#include "lib/tracked_memory.h"
#include "unlock/key_store.h"

namespace {

constexpr UINT64 kPageSize = 4096;
// The header's time fields are 32 bits wide. In units of 256 ticks they wrap only after 2^40
// ticks.
constexpr UINT64 kTicksPerStamp = 256;
constexpr UINTN kExitRounds = 5;
constexpr UINTN kWordsPerPage = kPageSize / sizeof(UINT32);
// Graphics and chaining records with their heads, and the heads of the tree, map and end records.
constexpr UINT64 kFixedRecordBytes = 780;
// Type and length, 4 bytes each. The 780 above is made up the same way: 8 + 748 for graphics and 8
// + 16 for the chaining value.
constexpr UINT64 kKeyStoreRecordHead = 8;
constexpr UINT64 kTrailingRecordHeads = 24;

// Once boot services are gone there is nobody to return to, and the runtime services may be moved already.
[[noreturn]] void HaltResume() {
  ArchDisableInterrupts();
  for (;;) CpuIdle();
}

// Writes a record's head and returns where its data starts. Nothing is checked against the end of
// the block, so each record begun here must be counted in the size computed by HibernateHandOff.
UINT8 *BeginRecord(UINT8 *at, UINT32 type, UINT32 length) {
  auto *record = reinterpret_cast<HibernateHandoffRecord *>(at);
  record->Type = type;
  record->Length = length;
  return at + sizeof *record;
}

UINT32 Stamp(UINT64 ticks) { return static_cast<UINT32>(ticks / kTicksPerStamp); }

}  // namespace

EFI_STATUS HibernateHandOff(const HibernateHandoffInput *in) {
  if (!in || !in->Buffer || !in->Chain || !gFirmware.BootServices) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  auto *header = reinterpret_cast<HibernationImageHeader *>(in->Buffer);

  const bool key_store = (gBoot.BootFlags & kBootKorvaneConfigLoaded) != 0;
  UINT32 key_store_size = 0;
  if (key_store && EFI_ERROR(BuildKeyStoreData(nullptr, &key_store_size, true))) key_store_size = 0;
  UINT32 tree_size = 0;
  EFI_STATUS status = DTFlatten(nullptr, &tree_size);
  if (EFI_ERROR(status)) return status;

  const UINT64 bytes = (key_store ? kFixedRecordBytes + kKeyStoreRecordHead + key_store_size : kFixedRecordBytes) +
                       tree_size + in->MapReserve + kTrailingRecordHeads;
  const UINT64 pages = bytes / kPageSize + 1;
  EFI_PHYSICAL_ADDRESS block = 0xFFFFFFFF;
  status = AllocateTrackedPages(AllocateMaxAddress, EfiLoaderData, pages, &block);
  if (EFI_ERROR(status)) return status;
  __builtin_memset(reinterpret_cast<void *>(block), 0, pages * kPageSize);
  header->HandoffPage = static_cast<UINT32>(block / kPageSize);
  header->HandoffPageCount = static_cast<UINT32>(pages);

  UINT8 *at = reinterpret_cast<UINT8 *>(block);
  auto *graphics = reinterpret_cast<HibernateGraphicsInfo *>(BeginRecord(at, kHandoffGraphics, sizeof(HibernateGraphicsInfo)));
  BootVideo video = {};
  UINT32 restore_status = 0;
  GetVideoInfo(&video, &restore_status);
  graphics->FrameBufferBase = video.baseAddress;
  graphics->RestoreStatus = restore_status;
  graphics->BytesPerRow = video.bytesPerRow;
  graphics->Width = video.width;
  graphics->Height = video.height;
  graphics->Depth = video.depth;
  if (!video.baseAddress) header->Options |= kHibernateOptionNoFrameBuffer;
  else if ((header->Options & kHibernateOptionProgressSaved) && in->ProgressSamples)
    __builtin_memcpy(graphics->ProgressSave, in->ProgressSamples, sizeof graphics->ProgressSave);
  at = reinterpret_cast<UINT8 *>(graphics + 1);

  at = BeginRecord(at, kHandoffCryptChain, 16);
  __builtin_memcpy(at, in->Chain, 16);
  at += 16;
  if (in->Key) SecureZeroMemory(in->Key, in->KeyLength);

  if (key_store) {
    UINT8 *data = BeginRecord(at, kHandoffKeyStore, key_store_size);
    if (key_store_size) {
      void *destination = data;
      UINT32 written = key_store_size;
      status = BuildKeyStoreData(&destination, &written, false);
      if (EFI_ERROR(status) || written != key_store_size) return EFI_ERROR(status) ? status : EFI_BAD_BUFFER_SIZE;
    }
    at = data + key_store_size;
  }

  UINT8 *data = BeginRecord(at, kHandoffDeviceTree, tree_size);
  if (tree_size) {
    void *destination = data;
    UINT32 length = tree_size;
    status = DTFlatten(&destination, &length);
    if (EFI_ERROR(status)) return status;
  }
  at = data + tree_size;

  auto *map_record = reinterpret_cast<HibernateHandoffRecord *>(at);
  UINT8 *map_data = BeginRecord(at, kHandoffMemoryMap, 0);
  // Records follow each other without padding, so the map is fetched and converted in aligned pages of its
  // own and copied into its record at the end.
  EFI_PHYSICAL_ADDRESS scratch = 0;
  const UINTN scratch_pages = (in->MapReserve + kPageSize - 1) / kPageSize;
  status = AllocateTrackedPages(AllocateAnyPages, EfiLoaderData, scratch_pages, &scratch);
  if (EFI_ERROR(status)) return status;
  auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(scratch);
  // Devices the firmware connected for us may still master the bus when the restored system takes over.
  if (gHibernate.ConnectedAll || key_store) QuiesceDevices(true);

  UINTN map_size = 0, map_key = 0, descriptor_size = 0;
  UINT32 descriptor_version = 0;
  for (UINTN round = 1;; round++) {
    map_size = in->MapReserve;
    status = bs->GetMemoryMap(&map_size, map, &map_key, &descriptor_size, &descriptor_version);
    if (EFI_ERROR(status)) return status;
    if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || map_size > in->MapReserve) return EFI_BUFFER_TOO_SMALL;
    // The runtime regions move into the image's runtime area after the exit; one too small for them is
    // found now, while the machine can still be reset.
    UINTN runtime_count = 0;
    UINT64 runtime_pages = 0;
    CountRuntimePages(map, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map) + map_size),
                      descriptor_size, &runtime_count, &runtime_pages);
    if (runtime_pages > header->RuntimePageCount) return EFI_BUFFER_TOO_SMALL;
    header->WakeReason = in->WakeReason | kHibernateWakeReasonTag;
    header->BooterStart = Stamp(gHibernate.BooterStart);
    header->SmcWakeTime = gHibernate.SmcWakeTime;
    header->DisplayTime1 = static_cast<UINT32>(in->DisplayTime1);
    header->DisplayTime2 = static_cast<UINT32>(in->DisplayTime2);
    const UINT64 before = ArchReadTsc();
    status = bs->ExitBootServices(gFirmware.ImageHandle, map_key);
    header->ExitTime += Stamp(ArchReadTsc() - before);
    if (!EFI_ERROR(status)) break;
    if (status != EFI_INVALID_PARAMETER || round >= kExitRounds) return status;
  }
  const UINT64 exited = ArchReadTsc();
  gFirmware.BootServices = nullptr;

  auto *map_end = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map) + map_size / descriptor_size * descriptor_size);
  const auto *map_limit = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(
      reinterpret_cast<UINT8 *>(map) + in->MapReserve / descriptor_size * descriptor_size);
  SortMemoryMap(map, map_end, descriptor_size);
  const UINT64 area_start = static_cast<UINT64>(header->RuntimePage) * kPageSize;
  const UINT64 area_end = area_start + static_cast<UINT64>(header->RuntimePageCount) * kPageSize;
  EFI_MEMORY_DESCRIPTOR *new_end = map_end;
  if (EFI_ERROR(RelocateRuntimeServices(map, map_end, &new_end, map_limit, descriptor_size, descriptor_version, area_start,
                                        area_end, header->RuntimeVirtualPage * kPageSize)))
    HaltResume();
  SortMemoryMap(map, new_end, descriptor_size);
  const UINT64 table = reinterpret_cast<UINT64>(gFirmware.SystemTable);
  header->SystemTableOffset = table > area_start && table < area_end ? static_cast<UINT32>(table - area_start) : 0;
  const UINTN final_size = static_cast<UINTN>(reinterpret_cast<UINT8 *>(new_end) - reinterpret_cast<UINT8 *>(map));
  __builtin_memcpy(map_data, map, final_size);
  map_record->Length = static_cast<UINT32>(final_size);
  BeginRecord(map_data + final_size, kHandoffEnd, 0);
  gFirmware.RuntimeServices = nullptr;
  if (header->SystemTableOffset == 0) HaltResume();

  const UINT64 now = ArchReadTsc();
  header->FinalStageTime = Stamp(now - exited);
  header->BooterTime = Stamp(now - gHibernate.BooterStart);
  const UINT8 *source = in->Buffer + RestorePagesBufferOffset(header);
  UINT8 *target = reinterpret_cast<UINT8 *>(static_cast<UINTN>(header->RestoreCodePage) * kPageSize);
  UINT32 sum = 0;
  for (UINT32 page = 0; page < header->RestorePageCount; page++) {
    __builtin_memcpy(target + page * kPageSize, source + page * kPageSize, kPageSize);
    UINT32 word = 0;
    __builtin_memcpy(&word, source + page * kPageSize + ((page + header->ChecksumSeed) % kWordsPerPage) * sizeof word,
                     sizeof word);
    sum += word;
  }
  header->RestoreChecksum = sum;

  PerfMark("End");
  ArchDisableInterrupts();
  ArchEnterKernel(gBoot.KernelCallGate, static_cast<UINT32>(reinterpret_cast<UINT64>(in->Buffer) / kPageSize),
                  static_cast<UINT32>(header->RestoreCodePage * kPageSize + header->RestoreCodeOffset));
  FatalError("Kernel Failed!!\n");
}
