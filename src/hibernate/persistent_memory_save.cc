// The persistent-memory save: a region the previous system asked to keep is written into the space of its
// sleep image, extent by extent after the header area, and the image's header is marked so that the system
// finds it there.
#include "handoff/described_memory.h"
#include "handoff/persistent_memory_note.h"
#include "hibernate/hibernate.h"
#include "hibernate/hibernate_image.h"
#include "lib/firmware_services.h"
#include "platform/settings.h"

namespace {

constexpr UINTN kSaveBufferPages = 2;  // 8 KiB, page aligned, as disk controllers like it
constexpr UINTN kExtentReadSize = 4096;
constexpr UINTN kMaxExtents = kHibernateMaxExtentMapSize / sizeof(HibernateExtent);
constexpr UINT32 kNoteAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr CHAR8 kServedNote[10] = {'s', 'l', 'e', 'e', 'p', 'i', 'm', 'a', 'g', 'e'};

struct SaveJob {
  EFI_DISK_IO_PROTOCOL *DiskIo;
  UINT32 MediaId;
  UINT64 ImageOffset;
  HibernationImageHeader Header;  // as read
  UINT8 *Buffer;                  // kSaveBufferPages pages
  HibernateExtent Extents[kMaxExtents];
  UINTN ExtentCount;
};

// The header's two extents, and when the map is longer the entries that follow the header area on disk.
EFI_STATUS BuildExtentList(SaveJob *job) {
  const HibernationImageHeader &h = job->Header;
  job->ExtentCount = h.ExtentMapSize / sizeof(HibernateExtent);
  job->Extents[0] = h.Extents[0];
  job->Extents[1] = h.Extents[1];
  if (job->ExtentCount <= 2) return EFI_SUCCESS;
  const UINT64 position = h.Extents[0].Length > h.HeaderAreaSize ? h.Extents[0].Offset + h.HeaderAreaSize : h.Extents[1].Offset;
  EFI_STATUS status = job->DiskIo->ReadDisk(job->DiskIo, job->MediaId, position, kExtentReadSize, job->Buffer);
  if (EFI_ERROR(status)) return status;
  __builtin_memcpy(&job->Extents[2], job->Buffer, (job->ExtentCount - 2) * sizeof(HibernateExtent));
  return EFI_SUCCESS;
}

// Walks the extents from the header area on (the first is skipped when it holds only the header area and
// more follow), one piece of the region per extent, writing each when `write` is set. *placed: the bytes the
// extents hold of the region.
EFI_STATUS PlaceRegion(SaveJob *job, const UINT8 *region, UINT64 length, bool write, UINT64 *placed) {
  const HibernationImageHeader &h = job->Header;
  UINTN first = 0;
  HibernateExtent current = job->Extents[0];
  if (current.Length > h.HeaderAreaSize || job->ExtentCount < 2) {
    current.Offset += h.HeaderAreaSize;
    current.Length = current.Length > h.HeaderAreaSize ? current.Length - h.HeaderAreaSize : 0;
  } else {
    first = 1;
    current = job->Extents[1];
  }
  UINT64 written = 0;
  for (UINTN i = first; written < length && i < job->ExtentCount; i++) {
    if (i != first) current = job->Extents[i];
    const UINT64 left = length - written;
    const UINT64 size = current.Length < left ? current.Length : left;
    if (!size) continue;
    if (write) {
      EFI_STATUS status = job->DiskIo->WriteDisk(job->DiskIo, job->MediaId, current.Offset, size, region + written);
      if (EFI_ERROR(status)) return status;
    }
    written += size;
  }
  *placed = written;
  return EFI_SUCCESS;
}

// The whole region or nothing: extents that end before it would leave a part unsaved behind a header that
// says it is there.
EFI_STATUS WriteRegion(SaveJob *job, const UINT8 *region, UINT64 length) {
  UINT64 room = 0;
  PlaceRegion(job, region, length, false, &room);
  if (room < length) return EFI_VOLUME_FULL;
  return PlaceRegion(job, region, length, true, &room);
}

EFI_STATUS SaveIntoImage(const PersistentMemoryNote &note, const BootImageLocation &location) {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (location.Offset == 0) return EFI_NOT_FOUND;
  void *pool = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiLoaderData, sizeof(SaveJob), &pool)) || !pool) return EFI_ABORTED;
  auto *job = static_cast<SaveJob *>(pool);
  *job = {};
  job->DiskIo = location.DiskIo;
  job->MediaId = location.BlockIo->Media->MediaId;
  job->ImageOffset = location.Offset;
  EFI_PHYSICAL_ADDRESS buffer = 0;
  EFI_STATUS status = bs->AllocatePages(AllocateAnyPages, EfiLoaderData, kSaveBufferPages, &buffer);
  if (EFI_ERROR(status)) {
    bs->FreePool(pool);
    return EFI_ABORTED;
  }
  job->Buffer = reinterpret_cast<UINT8 *>(buffer);

  status = job->DiskIo->ReadDisk(job->DiskIo, job->MediaId, job->ImageOffset, kHibernateHeaderSize, job->Buffer);
  if (!EFI_ERROR(status)) {
    __builtin_memcpy(&job->Header, job->Buffer, sizeof job->Header);
    const HibernationImageHeader &h = job->Header;
    // Writing begins after the header area of the first extent: that position must be a disk offset, or the
    // region would land near the partition's start.
    if ((h.Signature != kHibernateSignatureSaveOnly && h.Signature != kHibernateSignatureResumable) ||
        h.ExtentMapSize > kHibernateMaxExtentMapSize || h.HeaderAreaSize < kHibernateHeaderSize ||
        h.Extents[0].Offset > ~0ull - h.HeaderAreaSize)
      status = EFI_INVALID_PARAMETER;
  }
  if (!EFI_ERROR(status)) status = BuildExtentList(job);
  if (!EFI_ERROR(status))
    status = WriteRegion(job, reinterpret_cast<const UINT8 *>(static_cast<UINTN>(note.Source)), note.Length);
  if (!EFI_ERROR(status)) {
    job->Header.Signature = kHibernateSignatureMemorySaved;
    __builtin_memcpy(job->Buffer, &job->Header, sizeof job->Header);
    status = job->DiskIo->WriteDisk(job->DiskIo, job->MediaId, job->ImageOffset, kHibernateHeaderSize, job->Buffer);
  }
  bs->FreePages(buffer, kSaveBufferPages);
  bs->FreePool(pool);
  return status;
}

}  // namespace

EFI_STATUS SavePersistentMemory() {
  EFI_RUNTIME_SERVICES *rt = gFirmware.RuntimeServices;
  PersistentMemoryNote note = {};
  UINTN size = sizeof note;
  if (EFI_ERROR(rt->GetVariable(kPersistentMemoryNoteName, &kOrvelBootVariableGuid, nullptr, &size, &note)) ||
      size != sizeof note || note.Length == 0 || note.Source == 0)
    return EFI_INVALID_PARAMETER;

  BootImageLocation location = {};
  EFI_STATUS status = LocateBootImage(&location);
  // Only memory the firmware describes can be what the previous system left.
  if (!EFI_ERROR(status) && !IsDescribedMemory(note.Source, note.Length)) status = EFI_INVALID_PARAMETER;
  if (!EFI_ERROR(status)) status = SaveIntoImage(note, location);
  if (location.DevicePath) gFirmware.BootServices->FreePool(location.DevicePath);

  rt->SetVariable(kHibernateBootImageName, &kOrvelBootVariableGuid, 0, 0, nullptr);
  if (!EFI_ERROR(status))
    rt->SetVariable(kPersistentMemoryNoteName, &kOrvelBootVariableGuid, kNoteAttributes, sizeof kServedNote, kServedNote);
  return status;
}
