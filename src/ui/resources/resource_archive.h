// Resource archives (".efires"): many named files packed into one, read from the boot volume (a localized
// copy first, then the built-in one), merged, and looked up by name through a hashed index.
//
// File layout, all integers little-endian:
//   offset 0   u16  header word: the format version, 1 from our tools; not interpreted when reading, and a
//                   merged archive carries the first archive's word
//   offset 2   u16  entry count N
//   offset 4   N entries of 72 bytes:
//                +0   64 bytes  name, 8-bit, NUL-terminated inside the field, the rest zero-filled
//                +64  u32       data offset from the start of the file
//                +68  u32       data length in bytes; 0 ends the index
//   offset 4 + 72N  the entries' data, packed in entry order without padding
// The reader indexes entries in order up to the count or the first zero-length entry. Entries that do not lie
// wholly inside the file, or whose name has no NUL inside its field, cannot be looked up. An entry's offset must
// lie inside the file; a length running past the end is cut at the end of the file.
#pragma once

#include "efi/simple_file_system.h"
#include "efi/types.h"
#include "ui/resources/dictionary.h"

constexpr UINTN kArchiveNameSize = 64;
constexpr UINTN kArchiveEntrySize = 72;
constexpr UINTN kArchiveHeaderSize = 4;
// A merged archive reserves the header area of this many entries and holds one fewer.
constexpr UINTN kArchiveMergedEntrySlots = 1024;
constexpr UINTN kArchiveMergedDataStart = kArchiveHeaderSize + kArchiveMergedEntrySlots * kArchiveEntrySize;  // 73,732
// A full path of an archive, with its NUL, in UTF-16 units.
constexpr UINTN kArchivePathUnits = 128;

// ArchiveGetData results.
constexpr UINTN kArchiveOutOfBounds = 1;
constexpr UINTN kArchiveMissing = 2;      // no archive given
constexpr UINTN kArchiveNoData = 3;       // the archive holds no data
constexpr UINTN kArchiveNotFound = 1000;  // no entry of that name

// The archive directories, relative to the root directory given to the localized lookup.
inline constexpr const CHAR16 *kArchiveLocalizedDirectory = u"/System/Library/Caches/com.orvel.korvane/EFILoginLocalizations/";
inline constexpr const CHAR16 *kArchiveBuiltInDirectory = u"/usr/standalone/i386/EfiLoginUI/";

// One entry as it lies in the file (unaligned; read its numbers through ArchiveEntryOffset/Length).
struct ArchiveEntry {
  CHAR8 name[kArchiveNameSize];
  UINT8 offset[4];
  UINT8 length[4];
};
static_assert(sizeof(ArchiveEntry) == kArchiveEntrySize);

struct Archive {
  UINT64 size;       // bytes of data
  UINT8 *data;       // the whole archive image
  Dictionary *index; // name -> const ArchiveEntry * inside data
  BOOLEAN ownsData;  // data came from a file or a merge and is freed with the archive
};

UINT32 ArchiveEntryOffset(const ArchiveEntry *entry);
UINT32 ArchiveEntryLength(const ArchiveEntry *entry);

// Opens the "/"-separated path (empty components skipped, at most 256 units read) component by component,
// read-only, from root; intermediate directories are closed, root never. 0 and the file, or 1.
UINTN LWOpenFileAtPathWithRootFile(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **file);
// The whole file in a new zero-filled pool block. 0 (a file of size 0 gives no data), or -1.
INTN LWDataFromEfiFile(EFI_FILE_PROTOCOL *file, VOID **data, UINTN *size);

// An archive over data the caller keeps (it is not freed with the archive). 0 (nothing without an out record),
// or 1 when memory runs out.
UINTN ArchiveCreateWithData(VOID *data, UINT64 size, Archive **out);
// An archive over the whole open file; the archive owns the data read. 0, the error of LWDataFromEfiFile, or 1.
INTN ArchiveCreateWithEfiFile(VOID *unused, EFI_FILE_PROTOCOL *file, Archive **out);
// An archive from the file at path below root. 0 or 1.
UINTN ArchiveCreateFromRootWithPath(EFI_FILE_PROTOCOL *root, const CHAR16 *path, Archive **out);
// The named archive from the localized directory, else the built-in one. 0 (found; *localized tells which,
// when given), 1 (missing argument), 2 (found nowhere).
UINTN LWCreateLocalizedArchiveAdv(EFI_FILE_PROTOCOL *root, const CHAR16 *name, Archive **out, BOOLEAN *localized);
UINTN LWCreateLocalizedArchive(EFI_FILE_PROTOCOL *root, const CHAR16 *name, Archive **out);
// One archive with the entries of the first followed by those of the second, so that a name present in both
// is found in the first. 0, or 1 (missing argument, memory, or 1024 entries or more).
UINTN ArchiveCreateWithArchives(const Archive *first, const Archive *second, Archive **out);
// Releases the index, the data when the archive owns it, and the record. Null is ignored.
VOID ArchiveRelease(Archive *archive);

// The named entry's data: with copy in a new pool block of its length that the caller frees, otherwise
// pointing into the archive. length is optional. 0; kArchiveNotFound (logged only with reportMissing);
// kArchiveMissing; kArchiveNoData; kArchiveOutOfBounds.
UINTN ArchiveGetData(const Archive *archive, const CHAR8 *name, BOOLEAN copy, VOID **data, UINT64 *length,
                     BOOLEAN reportMissing);
// The data of one entry of the archive, as ArchiveGetData gives it.
UINTN _ArchiveGetDataForFileEntry(const Archive *archive, const ArchiveEntry *entry, BOOLEAN copy, VOID **data,
                                  UINT64 *length);
