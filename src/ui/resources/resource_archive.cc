#include "ui/resources/resource_archive.h"

#include "lib/pool.h"
#include "lib/string_utils.h"
#include "lib/ui_error_log.h"

namespace {

constexpr UINTN kPathUnitsRead = 256;

UINT32 ReadLe32(const UINT8 *p) {
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) | (static_cast<UINT32>(p[2]) << 16) |
         (static_cast<UINT32>(p[3]) << 24);
}

VOID WriteLe32(UINT8 *p, UINT32 v) {
  p[0] = static_cast<UINT8>(v);
  p[1] = static_cast<UINT8>(v >> 8);
  p[2] = static_cast<UINT8>(v >> 16);
  p[3] = static_cast<UINT8>(v >> 24);
}

UINT16 EntryCount(const UINT8 *data, UINT64 size) {
  if (!data || size < kArchiveHeaderSize) return 0;
  return static_cast<UINT16>(data[2] | (data[3] << 8));
}

// The entries the table claims that lie inside the data: the index is sized for these, not for a count that
// the data cannot hold.
UINT32 EntriesPresent(const UINT8 *data, UINT64 size) {
  UINT64 count = EntryCount(data, size);
  UINT64 room = size >= kArchiveHeaderSize ? (size - kArchiveHeaderSize) / kArchiveEntrySize : 0;
  return static_cast<UINT32>(count < room ? count : room);
}

// The i-th entry when it lies wholly inside the data.
const ArchiveEntry *EntryAt(const UINT8 *data, UINT64 size, UINTN i) {
  UINT64 end = kArchiveHeaderSize + (static_cast<UINT64>(i) + 1) * kArchiveEntrySize;
  if (!data || end > size) return nullptr;
  return reinterpret_cast<const ArchiveEntry *>(data + end - kArchiveEntrySize);
}

bool NameTerminated(const ArchiveEntry *entry) {
  for (UINTN i = 0; i < kArchiveNameSize; i++)
    if (entry->name[i] == 0) return true;
  return false;
}

// Calls visit for each entry of the index walk: in order up to the count, the end of the data or the first
// entry of length 0. Stops early when visit returns false.
template <typename Visit>
bool ForEachIndexedEntry(const UINT8 *data, UINT64 size, Visit visit) {
  UINT16 count = EntryCount(data, size);
  for (UINTN i = 0; i < count; i++) {
    const ArchiveEntry *entry = EntryAt(data, size, i);
    if (!entry || ArchiveEntryLength(entry) == 0) break;
    if (!visit(entry)) return false;
  }
  return true;
}

UINTN CreateArchive(VOID *data, UINT64 size, BOOLEAN ownsData, Archive **out) {
  Archive *archive = static_cast<Archive *>(AllocateZeroPool(sizeof(Archive)));
  if (!archive) return UIErrorLog("ArchiveCreateWithData", __LINE__, "out of memory for the archive");
  archive->size = size;
  archive->data = static_cast<UINT8 *>(data);
  archive->ownsData = ownsData;
  archive->index = DictionaryCreate(EntriesPresent(archive->data, size) * 2);
  if (!archive->index) {
    FreePoolIfAny(archive);
    return UIErrorLog("ArchiveCreateWithData", __LINE__, "out of memory for the index");
  }
  bool indexed = ForEachIndexedEntry(archive->data, size, [&](const ArchiveEntry *entry) {
    // A name without its NUL could not be compared without reading past the field.
    if (!NameTerminated(entry)) return true;
    return DictionarySetValueForKey(archive->index, entry->name, const_cast<ArchiveEntry *>(entry)) == 0;
  });
  if (!indexed) {
    DictionaryRelease(archive->index);
    FreePoolIfAny(archive);
    return 1;
  }
  *out = archive;
  return 0;
}

// The bytes of the entry that lie inside the archive; 0 when its offset does not.
UINT64 LengthInside(const Archive *archive, const ArchiveEntry *entry) {
  UINT64 offset = ArchiveEntryOffset(entry);
  if (offset >= archive->size) return 0;
  UINT64 length = ArchiveEntryLength(entry);
  return length < archive->size - offset ? length : archive->size - offset;
}

// Adds what the merge will copy of the archive's entries to total; returns how many entries that is.
UINTN AddMergedLength(const Archive *archive, UINT64 *total) {
  UINTN count = 0;
  ForEachIndexedEntry(archive->data, archive->size, [&](const ArchiveEntry *entry) {
    UINT64 length = LengthInside(archive, entry);
    *total += length;
    if (length) count++;
    return true;
  });
  return count;
}

struct MergeTarget {
  UINT8 *data;
  UINT64 end;  // where the next entry's data goes
  UINT16 count;
};

bool AppendEntries(MergeTarget *target, const Archive *archive) {
  return ForEachIndexedEntry(archive->data, archive->size, [&](const ArchiveEntry *entry) {
    UINT64 length = LengthInside(archive, entry);
    // An entry that starts outside its archive has no data to carry over.
    if (length == 0) return true;
    if (target->count + 1u >= kArchiveMergedEntrySlots) return false;
    ArchiveEntry *slot = reinterpret_cast<ArchiveEntry *>(target->data + kArchiveHeaderSize +
                                                          static_cast<UINTN>(target->count) * kArchiveEntrySize);
    __builtin_memcpy(target->data + target->end, archive->data + ArchiveEntryOffset(entry), length);
    __builtin_memcpy(slot->name, entry->name, kArchiveNameSize);
    WriteLe32(slot->offset, static_cast<UINT32>(target->end));
    WriteLe32(slot->length, static_cast<UINT32>(length));
    target->end += length;
    target->count++;
    target->data[2] = static_cast<UINT8>(target->count);
    target->data[3] = static_cast<UINT8>(target->count >> 8);
    return true;
  });
}

UINTN TryArchiveAt(EFI_FILE_PROTOCOL *root, const CHAR16 *directory, const CHAR16 *name, Archive **out) {
  CHAR16 path[kArchivePathUnits];
  UINTN dirUnits = WideLength(directory), nameUnits = WideLength(name);
  if (dirUnits + nameUnits + 1 > kArchivePathUnits) return UIErrorLog("LWCreateLocalizedArchiveAdv", __LINE__, "path too long for %S", name);
  __builtin_memcpy(path, directory, dirUnits * sizeof(CHAR16));
  __builtin_memcpy(path + dirUnits, name, nameUnits * sizeof(CHAR16));
  path[dirUnits + nameUnits] = 0;
  return ArchiveCreateFromRootWithPath(root, path, out);
}

}  // namespace

UINT32 ArchiveEntryOffset(const ArchiveEntry *entry) { return ReadLe32(entry->offset); }
UINT32 ArchiveEntryLength(const ArchiveEntry *entry) { return ReadLe32(entry->length); }

UINTN LWOpenFileAtPathWithRootFile(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **file) {
  if (!file) return UI_ERROR_LOG("outFile is NULL");
  *file = nullptr;
  if (!root) return UI_ERROR_LOG("rootFile is NULL");
  if (!path) return UI_ERROR_LOG("path is NULL");
  EFI_FILE_PROTOCOL *dir = root;
  CHAR16 component[kPathUnitsRead + 1];
  UINTN at = 0;
  while (at < kPathUnitsRead && path[at]) {
    if (path[at] == u'/') {
      at++;
      continue;
    }
    UINTN n = 0;
    while (at < kPathUnitsRead && path[at] && path[at] != u'/') component[n++] = path[at++];
    component[n] = 0;
    EFI_FILE_PROTOCOL *next = nullptr;
    EFI_STATUS status = dir->Open(dir, &next, component, EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(status) || !next) {
      if (dir != root) dir->Close(dir);
      return UI_ERROR_LOG("Failed to load \"%S\" failed", component);
    }
    if (dir != root && EFI_ERROR(dir->Close(dir))) {
      next->Close(next);
      return UI_ERROR_LOG("dirfile->Close(dirfile)");
    }
    dir = next;
  }
  // A path of separators alone names the root, which is not the caller's to close.
  if (dir == root) return UI_ERROR_LOG("Failed to load \"%S\" failed", path);
  *file = dir;
  return 0;
}

INTN LWDataFromEfiFile(EFI_FILE_PROTOCOL *file, VOID **data, UINTN *size) {
  if (!file) {
    UI_ERROR_LOG("file is NULL");
    return -1;
  }
  if (!data || !size) {
    UI_ERROR_LOG("data or size is NULL");
    return -1;
  }
  *data = nullptr;
  *size = 0;
  UINT64 end = 0;
  if (EFI_ERROR(file->SetPosition(file, ~0ull)) || EFI_ERROR(file->GetPosition(file, &end)) ||
      EFI_ERROR(file->SetPosition(file, 0))) {
    UI_ERROR_LOG("Failure while loading efi file");
    return -1;
  }
  if (end == 0) return 0;
  UINTN length = static_cast<UINTN>(end);
  VOID *buffer = AllocateZeroPool(length);
  if (!buffer) {
    UI_ERROR_LOG("Failure while loading efi file");
    return -1;
  }
  UINTN read = length;
  if (EFI_ERROR(file->Read(file, &read, buffer)) || read != length) {
    FreePoolIfAny(buffer);
    UI_ERROR_LOG("Failure while loading efi file");
    return -1;
  }
  *data = buffer;
  *size = length;
  return 0;
}

UINTN ArchiveCreateWithData(VOID *data, UINT64 size, Archive **out) {
  if (!out) return 0;
  *out = nullptr;
  return CreateArchive(data, size, false, out);
}

INTN ArchiveCreateWithEfiFile(VOID *unused, EFI_FILE_PROTOCOL *file, Archive **out) {
  if (!out) return static_cast<INTN>(UI_ERROR_LOG("archive is NULL"));
  *out = nullptr;
  VOID *data = nullptr;
  UINTN size = 0;
  INTN err = LWDataFromEfiFile(file, &data, &size);
  if (err) {
    UI_ERROR_LOG("LWDataFromEfiFile failed with err: %d", static_cast<INT32>(err));
    return err;
  }
  if (!data) return static_cast<INTN>(UI_ERROR_LOG("LWDataFromEfiFile returned NULL pointer"));
  if (CreateArchive(data, size, true, out)) {
    FreePoolIfAny(data);
    return 1;
  }
  return 0;
}

UINTN ArchiveCreateFromRootWithPath(EFI_FILE_PROTOCOL *root, const CHAR16 *path, Archive **out) {
  if (!out) return UI_ERROR_LOG("archive is NULL!");
  *out = nullptr;
  EFI_FILE_PROTOCOL *file = nullptr;
  UINTN err = LWOpenFileAtPathWithRootFile(root, path, &file);
  if (err) return UI_ERROR_LOG("LWOpenFileAtPathWithRootFile(%S) failed with err: %d", path, static_cast<INT32>(err));
  UINTN result = 0;
  if (ArchiveCreateWithEfiFile(nullptr, file, out)) result = UI_ERROR_LOG("ArchiveCreateWithEfiFile failed!");
  if (EFI_ERROR(file->Close(file))) UI_ERROR_LOG("outFile->Close(outFile) failed");
  return result;
}

UINTN LWCreateLocalizedArchiveAdv(EFI_FILE_PROTOCOL *root, const CHAR16 *name, Archive **out, BOOLEAN *localized) {
  if (!out) return UI_ERROR_LOG("archive is NULL");
  *out = nullptr;
  if (!name) return UI_ERROR_LOG("archiveFileName is NULL");
  if (TryArchiveAt(root, kArchiveLocalizedDirectory, name, out) == 0) {
    if (localized) *localized = true;
    return 0;
  }
  UI_ERROR_LOG("Cannot find localized archive %S in %S", name, kArchiveLocalizedDirectory);
  if (TryArchiveAt(root, kArchiveBuiltInDirectory, name, out) == 0) {
    if (localized) *localized = false;
    return 0;
  }
  UI_ERROR_LOG("Cannot find built-in archive %S in %S", name, kArchiveBuiltInDirectory);
  return 2;
}

UINTN LWCreateLocalizedArchive(EFI_FILE_PROTOCOL *root, const CHAR16 *name, Archive **out) {
  return LWCreateLocalizedArchiveAdv(root, name, out, nullptr);
}

UINTN ArchiveCreateWithArchives(const Archive *first, const Archive *second, Archive **out) {
  if (!out) return UI_ERROR_LOG("outArchive is NULL");
  *out = nullptr;
  if (!first || !second) return UI_ERROR_LOG("inArchive is NULL");
  UINT64 total = kArchiveMergedDataStart;
  UINTN firstCount = AddMergedLength(first, &total), secondCount = AddMergedLength(second, &total);
  // Known before any copying: the header area has room for one entry fewer than its slots.
  if (firstCount >= kArchiveMergedEntrySlots) return UI_ERROR_LOG("error appending inArchive1");
  if (firstCount + secondCount >= kArchiveMergedEntrySlots) return UI_ERROR_LOG("error appending inArchive2");
  // Offsets in the merged header are 32-bit.
  if (total > 0xFFFFFFFFull) return UI_ERROR_LOG("merged archive too large");
  MergeTarget target = {static_cast<UINT8 *>(AllocateZeroPool(static_cast<UINTN>(total))), kArchiveMergedDataStart, 0};
  if (!target.data) return UI_ERROR_LOG("out of memory for the merged archive");
  if (first->data && first->size >= 2) {
    target.data[0] = first->data[0];
    target.data[1] = first->data[1];
  }
  if (!AppendEntries(&target, first)) {
    FreePoolIfAny(target.data);
    return UI_ERROR_LOG("error appending inArchive1");
  }
  if (!AppendEntries(&target, second)) {
    FreePoolIfAny(target.data);
    return UI_ERROR_LOG("error appending inArchive2");
  }
  if (CreateArchive(target.data, total, true, out)) {
    FreePoolIfAny(target.data);
    return 1;
  }
  return 0;
}

VOID ArchiveRelease(Archive *archive) {
  if (!archive) return;
  DictionaryRelease(archive->index);
  if (archive->ownsData) FreePoolIfAny(archive->data);
  FreePoolIfAny(archive);
}

UINTN _ArchiveGetDataForFileEntry(const Archive *archive, const ArchiveEntry *entry, BOOLEAN copy, VOID **data,
                                  UINT64 *length) {
  if (!archive || !entry || !data) return UI_ERROR_LOG("invalid argument");
  if (!archive->data || ArchiveEntryOffset(entry) >= archive->size)
    return UI_ERROR_LOG("data out of bounds (readPosition >= archive->size)");
  UINT64 inside = LengthInside(archive, entry);
  const UINT8 *source = archive->data + ArchiveEntryOffset(entry);
  if (copy) {
    VOID *block = AllocateCopyPool(static_cast<UINTN>(inside), source);
    if (!block) return UI_ERROR_LOG("out of memory for %d bytes", static_cast<INT32>(inside));
    *data = block;
  } else {
    *data = const_cast<UINT8 *>(source);
  }
  if (length) *length = inside;
  return 0;
}

UINTN ArchiveGetData(const Archive *archive, const CHAR8 *name, BOOLEAN copy, VOID **data, UINT64 *length,
                     BOOLEAN reportMissing) {
  if (!archive) return kArchiveMissing;
  if (!archive->data || !archive->index) return kArchiveNoData;
  if (!data) return UI_ERROR_LOG("data is NULL");
  *data = nullptr;
  if (length) *length = 0;
  const ArchiveEntry *entry = name ? static_cast<const ArchiveEntry *>(DictionaryValueForKey(archive->index, name)) : nullptr;
  if (!entry) {
    if (reportMissing) UI_ERROR_LOG("Couldn't find file: %s", name ? name : "(null)");
    return kArchiveNotFound;
  }
  return _ArchiveGetDataForFileEntry(archive, entry, copy, data, length);
}
