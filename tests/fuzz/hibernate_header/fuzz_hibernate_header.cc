// Sleep-image headers and extents over arbitrary disk bytes: the header check, the reading plan over the
// extents (through Disk I/O, or through a block reader when the first reserved byte is odd), decryption and
// the preview's lock time. Nothing outside the image buffer or the disk bytes may be touched.
#include <stdlib.h>

#include "crypto/aes.h"
#include "fuzz/fuzz_support.h"
#include "hibernate/hibernate_read_plan.h"

namespace {

// Larger images are refused here only to keep each run short; the plan does not depend on the size.
constexpr uint64_t kMaxImage1 = 4u << 20;

struct Disk {
  const uint8_t *bytes;
  size_t size;
};
Disk gDisk;
EFI_BLOCK_IO_MEDIA gMedia = {};
EFI_BLOCK_IO_PROTOCOL gBlockIo = {};
EFI_DISK_IO_PROTOCOL gDiskIo = {};
ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL gReader = {};
bool gPending = false;
unsigned gPolls = 0;

bool Copy(uint64_t offset, uint64_t size, void *buffer) {
  if (offset > gDisk.size || size > gDisk.size - offset) return false;
  memcpy(buffer, gDisk.bytes + offset, size);
  return true;
}

EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *, UINT32 media, UINT64 offset, UINTN size, VOID *buffer) {
  if (media != gMedia.MediaId || !buffer) return EFI_INVALID_PARAMETER;
  return Copy(offset, size, buffer) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The image's partition starts at the disk's start here, so block numbers are partition offsets too.
EFI_STATUS EFIAPI StartRead(ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL *, UINT32 media, EFI_LBA lba, UINTN size, VOID *buffer) {
  if (gPending || media != gMedia.MediaId || lba > (1ull << 40)) return EFI_INVALID_PARAMETER;
  if (!Copy(lba * gMedia.BlockSize, size, buffer)) return EFI_DEVICE_ERROR;
  gPending = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PollRead(UINTN, UINT64, UINT8 *) {
  if (gPending && ++gPolls % 3 == 0) gPending = false;
  return gPending ? EFI_NOT_READY : EFI_SUCCESS;
}

struct Preview {
  const UINT8 *at;
  UINT32 lock_time;
};
void ShowPreview(void *context) {
  auto *p = static_cast<Preview *>(context);
  memcpy(&p->lock_time, p->at + kPreviewLockTimeOffset, sizeof p->lock_time);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  if (size < kHibernateHeaderSize) return 0;
  ExactCopy disk(input, size);
  gDisk = {disk.data, disk.size};
  gMedia.MediaId = 1;
  gMedia.BlockSize = 512;
  gMedia.MediaPresent = true;
  gBlockIo.Media = &gMedia;
  gDiskIo.ReadDisk = ReadDisk;
  gReader.StartRead = StartRead;
  gReader.PollRead = PollRead;
  gPending = false;

  HibernationImageHeader header;
  memcpy(&header, disk.data, sizeof header);
  if (EFI_ERROR(CheckHibernationHeader(&header)) || header.Image1Size > kMaxImage1) return 0;
  const uint64_t buffer_size = HibernateImageBufferSize(&header);
  uint8_t *buffer = static_cast<uint8_t *>(aligned_alloc(4096, buffer_size));
  memcpy(buffer, &header, sizeof header);

  static const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  AesKeySchedule schedule;
  AesDecryptKey(kKey, sizeof kKey, &schedule);
  HibernateReadContext read = {};
  read.BlockIo = &gBlockIo;
  read.DiskIo = &gDiskIo;
  read.Reader = (header.Reserved0[0] & 1) ? &gReader : nullptr;
  read.Buffer = buffer;
  read.Schedule = &schedule;
  Preview preview = {};
  UINT64 preview_offset = 0, ready_offset = 0;
  if (HibernatePreviewRange(&header, gMedia.BlockSize, &preview_offset, &ready_offset)) {
    preview.at = buffer + preview_offset;
    read.PreviewEnd = buffer + ready_offset;
    read.ShowPreview = ShowPreview;
    read.ShowPreviewContext = &preview;
  }
  HibernateReadImage(&read);
  free(buffer);
  return 0;
}
