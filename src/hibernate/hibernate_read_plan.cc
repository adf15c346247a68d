#include "hibernate/hibernate_read_plan.h"

#include "arch/arch.h"
#include "crypto/cbc.h"
#include "graphics/hibernate_splash.h"
#include "lib/console.h"
#include "lib/checked_math.h"
#include "lib/firmware_services.h"
#include "lib/kernel_memory.h"

namespace {

constexpr UINT64 kPageSize = 4096;
// Far beyond any memory the loader could hold; keeps every sum below free of overflow.
constexpr UINT64 kMaxImage1Size = 1ull << 40;
constexpr UINT64 kPagesBelow4GiB = 1ull << 20;
constexpr UINT64 kAesBlock = 16;
// A block-reader read that has not finished after this long of waiting with nothing else to do never will:
// the resume gives up, and the machine resets. Waiting is counted in stalls, so the bound is one of time:
// short ones while the read may still be on its way, longer ones once it is late.
constexpr UINT64 kReadWaitStepMicroseconds = 10;
constexpr UINT64 kLateReadMicroseconds = 10'000;
constexpr UINT64 kLateReadWaitStepMicroseconds = 1'000;
constexpr UINT64 kReadWaitLimitMicroseconds = 30'000'000;

UINT64 Min(UINT64 a, UINT64 b) { return a < b ? a : b; }

// The runtime area must be where its virtual pages lead in the kernel's address space, or the runtime
// services could not be moved there once boot services are gone.
bool RuntimeAreaUsable(const HibernationImageHeader *h) {
  // The page fields are 32 bits wide, so start and size each stay below 2^44 and their sum cannot
  // overflow.
  const UINT64 start = static_cast<UINT64>(h->RuntimePage) * kPageSize;
  const UINT64 size = static_cast<UINT64>(h->RuntimePageCount) * kPageSize;
  // A virtual page below 2^52 keeps its byte address within 64 bits.
  return h->RuntimePageCount != 0 && h->RuntimeVirtualPage < (1ull << 52) && start + size <= kKernelPhysicalMask + 1 &&
         KernelToPhysical(h->RuntimeVirtualPage * kPageSize) == start;
}

}  // namespace

EFI_STATUS CheckHibernationHeader(const HibernationImageHeader *h) {
  if (!h) return EFI_INVALID_PARAMETER;
  const UINT64 area = h->HeaderAreaSize, image1 = h->Image1Size;
  // At least one byte must follow the header area, and an area of 512 or more keeps buffer offsets
  // from exceeding image offsets.
  if (area < kHibernateHeaderSize || image1 > kMaxImage1Size || image1 <= area) return EFI_INVALID_PARAMETER;
  if (h->ExtentMapSize < sizeof(HibernateExtent) || h->ExtentMapSize > kHibernateMaxExtentMapSize ||
      h->ExtentMapSize % sizeof(HibernateExtent) != 0)
    return EFI_INVALID_PARAMETER;
  // The read advances its disk position through the whole first extent: its end must not pass 2^64.
  UINT64 first_end = 0;
  if (h->Extents[0].Length < area || !CheckedAdd(h->Extents[0].Offset, h->Extents[0].Length, &first_end))
    return EFI_INVALID_PARAMETER;

  const UINT64 data_end = ImageToBufferOffset(h, image1);
  const UINT64 restore = RestorePagesBufferOffset(h);
  const UINT64 restore_bytes = static_cast<UINT64>(h->RestorePageCount) * kPageSize;
  // The order matters: restore is compared with data_end first, so that the subtraction cannot
  // wrap.
  if (h->RestorePageCount == 0 || restore > data_end || restore_bytes > data_end - restore) return EFI_INVALID_PARAMETER;
  if (h->RestoreCodeOffset >= restore_bytes || static_cast<UINT64>(h->RestoreCodePage) + h->RestorePageCount > kPagesBelow4GiB)
    return EFI_INVALID_PARAMETER;
  if (h->PreviewSize) {
    const UINT64 preview = restore + restore_bytes + h->PreviewPageListSize;
    // The preview must at least reach past its lock time, 16 + 4 = 20 bytes, because the code that
    // shows it reads that field.
    if (h->PreviewSize < kPreviewLockTimeOffset + sizeof(UINT32) || preview > data_end || h->PreviewSize > data_end - preview)
      return EFI_INVALID_PARAMETER;
  }
  if (h->EncryptedStart) {
    // The extent entries after the header area are needed to read on; they cannot be ciphertext. A map of
    // one entry has none there, and the header area itself is never read as image data.
    const UINT64 in_header = 2 * sizeof(HibernateExtent);
    const UINT64 map_end = area + (h->ExtentMapSize > in_header ? h->ExtentMapSize - in_header : 0);
    // The range must be whole AES blocks. The read loop decrypts whole blocks only, so a shorter
    // remainder would never be finished and the loop would not end.
    if (h->EncryptedStart < map_end || h->EncryptedEnd < h->EncryptedStart || h->EncryptedEnd > image1 ||
        (h->EncryptedEnd - h->EncryptedStart) % kAesBlock != 0)
      return EFI_INVALID_PARAMETER;
  }
  if (!RuntimeAreaUsable(h)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

UINT64 HibernateImageBufferSize(const HibernationImageHeader *header) {
  // An image1 of 10,000 bytes gives 12,288 + 4,096 = 16,384.
  return (header->Image1Size + kPageSize - 1) / kPageSize * kPageSize + kPageSize;
}

bool HibernatePreviewRange(const HibernationImageHeader *h, UINT32 block_size, UINT64 *preview_offset,
                           UINT64 *ready_offset) {
  if (!h || !h->PreviewSize || !preview_offset || !ready_offset) return false;
  const UINT64 restore_bytes = static_cast<UINT64>(h->RestorePageCount) * kPageSize;
  *preview_offset = RestorePagesBufferOffset(h) + restore_bytes + h->PreviewPageListSize;
  // Counted from buffer offset 512, where reading starts; the first two extent entries lie before
  // it. A map of 32 bytes, 10 restore pages, a page list of 40 and a preview of 10,000 give
  // 51,000.
  UINT64 span = h->ExtentMapSize + restore_bytes + h->PreviewPageListSize + h->PreviewSize - 2 * sizeof(HibernateExtent);
  // Reads are cut at this point and the block reader takes whole blocks only. With blocks of 512,
  // 51,000 becomes 51,200 and the ready offset 51,712.
  if (block_size) span = (span + block_size - 1) / block_size * block_size;
  const UINT64 data_end = ImageToBufferOffset(h, h->Image1Size);
  *ready_offset = kHibernateHeaderSize + span < data_end ? kHibernateHeaderSize + span : data_end;
  return true;
}

EFI_STATUS HibernateReadImage(HibernateReadContext *c) {
  if (!c || !c->Buffer || !c->BlockIo || !c->BlockIo->Media || (!c->Reader && !c->DiskIo))
    return EFI_INVALID_PARAMETER;
  const auto *h = reinterpret_cast<const HibernationImageHeader *>(c->Buffer);
  if (EFI_ERROR(CheckHibernationHeader(h))) return EFI_INVALID_PARAMETER;
  const bool encrypted = h->EncryptedStart != 0;
  if (encrypted && !c->Schedule) return EFI_INVALID_PARAMETER;
  const UINT32 media_id = c->BlockIo->Media->MediaId;
  const UINT32 block_size = c->BlockIo->Media->BlockSize;
  if (c->Reader && block_size == 0) return EFI_INVALID_PARAMETER;

  const HibernateExtent *extents =
      reinterpret_cast<const HibernateExtent *>(c->Buffer + offsetof(HibernationImageHeader, Extents));
  const UINTN extent_count = h->ExtentMapSize / sizeof(HibernateExtent);
  UINTN extent = 0;
  UINT64 position = extents[0].Offset + h->HeaderAreaSize;
  UINT64 extent_left = extents[0].Length - h->HeaderAreaSize;
  UINT64 remaining = h->Image1Size - h->HeaderAreaSize;
  UINT8 *write = c->Buffer + kHibernateHeaderSize;
  UINT8 *const data_end = c->Buffer + ImageToBufferOffset(h, h->Image1Size);
  UINT8 *decrypt = data_end, *decrypt_end = data_end;
  if (encrypted) {
    decrypt = c->Buffer + ImageToBufferOffset(h, h->EncryptedStart);
    decrypt_end = c->Buffer + ImageToBufferOffset(h, h->EncryptedEnd);
  }
  const UINT8 *preview_end = c->PreviewEnd && c->PreviewEnd <= data_end ? c->PreviewEnd : nullptr;
  bool preview_pending = preview_end && c->ShowPreview;
  bool delay_passed = c->GraphicsDelay == 0;
  const UINT64 divisor = h->Image1Size + kHibernateReadChunk;
  // Without the block reader nothing else may run between the firmware's reads and the decryption.
  const bool raise_tpl = !c->Reader;

  bool pending = false;
  UINT64 finished = 0, pending_size = 0, pending_position = 0, pending_lba = 0, waited = 0;
  UINT8 scratch[kHibernateBlockReaderScratchSize] = {};
  c->BytesRead = 0;
  c->Progress = 0;

  while (remaining || pending || finished || decrypt < decrypt_end) {
    if (pending && c->Reader->PollRead(reinterpret_cast<UINTN>(write), c->Progress, scratch) == EFI_SUCCESS) {
      pending = false;
      finished = pending_size;
      waited = 0;
    }
    if (finished) {
      c->BytesRead += finished;
      write += finished;
      position += finished;
      extent_left -= finished;
      remaining -= finished;
      finished = 0;
      if (!preview_pending) {
        const UINT32 progress = static_cast<UINT32>(c->BytesRead * kHibernateProgressCells / divisor);
        if (progress != c->Progress && c->ProgressUpdates)
          ProgressUpdate(c->ProgressSamples, c->ProgressSamplesSize, c->Progress, progress);
        c->Progress = progress;
      }
    }

    if (!pending && remaining) {
      while (extent_left == 0) {
        // Entries after the first two are part of the image: one not yet read cannot be trusted.
        if (++extent >= extent_count ||
            reinterpret_cast<const UINT8 *>(&extents[extent + 1]) > write)
          return EFI_VOLUME_CORRUPTED;
        position = extents[extent].Offset;
        extent_left = extents[extent].Length;
        UINT64 extent_end = 0;
        if (!CheckedAdd(position, extent_left, &extent_end)) return EFI_VOLUME_CORRUPTED;
      }
      UINT64 chunk = Min(extent_left, remaining);
      if (preview_end && write < preview_end) chunk = Min(chunk, static_cast<UINT64>(preview_end - write));
      chunk = Min(chunk, kHibernateReadChunk);
      if (c->Reader) {
        const UINT64 disk = position + h->DeviceBase;
        if (disk < position || chunk % block_size != 0 || disk % block_size != 0) return kHibernateMisalignedRead;
        const UINT64 lba = disk / block_size;
        EFI_STATUS status = c->Reader->StartRead(c->Reader, media_id, lba, chunk, write);
        if (EFI_ERROR(status)) {
          ConsolePrint("!Read(%lx) %lx, %lx, %lx, %p\n", status, position, lba, chunk, write);
          return status;
        }
        pending = true;
        pending_size = chunk;
        pending_position = position;
        pending_lba = lba;
      } else {
        EFI_STATUS status = c->DiskIo->ReadDisk(c->DiskIo, media_id, position, chunk, write);
        if (EFI_ERROR(status)) return status;
        finished = chunk;
      }
    }

    if (preview_pending && !delay_passed && ArchReadTsc() > c->GraphicsDelay) delay_passed = true;

    bool decrypted = false;
    if (decrypt < decrypt_end && decrypt < write) {
      const UINT8 *limit = write < decrypt_end ? write : decrypt_end;
      const UINT64 piece = Min(static_cast<UINT64>(limit - decrypt), kHibernateDecryptPiece) & ~(kAesBlock - 1);
      if (piece) {
        decrypted = true;
        UINT8 next_chain[kAesBlock];
        __builtin_memcpy(next_chain, decrypt + piece - kAesBlock, kAesBlock);
        EFI_TPL old_tpl = raise_tpl ? gFirmware.BootServices->RaiseTPL(TPL_HIGH_LEVEL) : 0;
        AesCbcDecrypt(decrypt, c->Chain, static_cast<int32_t>(piece / kAesBlock), decrypt, c->Schedule);
        if (raise_tpl) gFirmware.BootServices->RestoreTPL(old_tpl);
        __builtin_memcpy(c->Chain, next_chain, kAesBlock);
        decrypt += piece;
      }
    }

    if (preview_pending && delay_passed && write >= preview_end && (decrypt >= preview_end || decrypt >= decrypt_end)) {
      preview_pending = false;
      c->ShowPreview(c->ShowPreviewContext);
    }

    if (pending && !decrypted) {
      if (waited >= kReadWaitLimitMicroseconds) {
        ConsolePrint("!Read(%lx) %lx, %lx, %lx, %p\n", EFI_TIMEOUT, pending_position, pending_lba, pending_size, write);
        return EFI_TIMEOUT;
      }
      const UINT64 step = waited < kLateReadMicroseconds ? kReadWaitStepMicroseconds : kLateReadWaitStepMicroseconds;
      gFirmware.BootServices->Stall(static_cast<UINTN>(step));
      waited += step;
    }
  }
  return EFI_SUCCESS;
}
