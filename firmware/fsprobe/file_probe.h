// The differential file-system probe: one table of file operations, the files it expects on the volume, and
// what EDK2's FAT driver answered for every row on OVMF. The probe application (fsprobe.efi) runs the table
// on real firmware; fsprobe-sim and the simfw unit test run it on simfw's volume over the same files. Every
// QEMU run of the probe checks the recorded answers again, so simfw is held to what real firmware does.
#pragma once

#include "efi/simple_file_system.h"

// The files of the probe volume, beside the probe itself. Directories come with the paths.
struct FileProbeFile {
  const char *Path;  // "/" separated, from the volume root
  const char *Text;
};
inline constexpr FileProbeFile kFileProbeFiles[] = {
    {"probe/file.txt", "0123456789"},
    {"probe/Mixed.Case", "mixed"},
    {"probe/A Long Name.plist.wipekey", "long"},
    {"probe/empty", ""},
    {"probe/sub/inner.txt", "inner"},
    {"top.txt", "top"},
};
inline constexpr UINT64 kFileProbeFileSize = 10;  // probe\file.txt

// The handle a row starts from; every row opens its own from a fresh volume root and closes them after.
enum class FileProbeFrom : UINT8 {
  kRoot,       // the volume root
  kDirectory,  // "probe"
  kFile,       // "probe\file.txt"
};

enum class FileProbeOp : UINT8 {
  kOpen,         // Open(Name, mode Value); detail: kIsFile, kIsDirectory, or kNotOpened
  kRead,         // Read(Value bytes); detail: the size handed back
  kReadEntries,  // Read directory records (1 KiB each time) until an empty read; detail: records read
  kSetPosition,  // SetPosition(Value); detail: GetPosition after it (kNoDetail when that fails)
  kReadAt,       // SetPosition(Value), then Read(Count bytes); detail: the size handed back
  kGetPosition,  // detail: the position
  kGetInfo,      // GetInfo(Info, Value bytes of room); detail: the size handed back
  kFileSize,     // GetInfo(file information) into a full buffer; detail: its FileSize
  kHasSize,      // the same; detail: 1 when FileSize is not 0 (a directory's depends on the volume's clusters)
};

inline constexpr UINT64 kNoDetail = ~0ull;
// What an Open opened: nothing, a file, a directory, or a handle without an information record.
inline constexpr UINT64 kNotOpened = 0;
inline constexpr UINT64 kIsFile = 1;
inline constexpr UINT64 kIsDirectory = 2;
inline constexpr UINT64 kHasNoInfo = 3;
// The largest buffer a row may ask for.
inline constexpr UINTN kFileProbeBufferSize = 1024;

struct FileProbeRow {
  const char *What;
  FileProbeOp Op;
  FileProbeFrom From;
  const CHAR16 *Name;
  UINT64 Value;
  UINT64 Count;
  const EFI_GUID *Info;
  EFI_STATUS Status;  // what EDK2's FAT driver answered on OVMF
  UINT64 Detail;
};

struct FileProbeResult {
  EFI_STATUS Status;
  UINT64 Detail;
};

namespace file_probe_rows {
using enum FileProbeOp;
using enum FileProbeFrom;
constexpr UINT64 kModeRead = EFI_FILE_MODE_READ;
// Names about as long as a FAT long name may be.
#define PROBE_NAME_16 u"abcdefghijklmnop"
#define PROBE_NAME_240                                                                                            \
  PROBE_NAME_16 PROBE_NAME_16 PROBE_NAME_16 PROBE_NAME_16 PROBE_NAME_16 PROBE_NAME_16 PROBE_NAME_16 PROBE_NAME_16 \
      PROBE_NAME_16 PROBE_NAME_16 PROBE_NAME_16 PROBE_NAME_16 PROBE_NAME_16 PROBE_NAME_16 PROBE_NAME_16
#define PROBE_NAME_254 PROBE_NAME_240 u"abcdefghijklmn"
// Information records: the fixed part, the name and its NUL.
constexpr UINT64 kRecordOfFile = SIZE_OF_EFI_FILE_INFO + 2 * 9;  // "file.txt"
constexpr UINT64 kRecordOfDot = SIZE_OF_EFI_FILE_INFO + 2 * 2;   // "."
constexpr UINT64 kRecordOfRoot = SIZE_OF_EFI_FILE_INFO + 2;      // the root's empty name

inline constexpr FileProbeRow kRows[] = {
    // Names.
    {"empty name at the root", kOpen, kRoot, u"", kModeRead, 0, nullptr, EFI_INVALID_PARAMETER, kNotOpened},
    {"empty name in a directory", kOpen, kDirectory, u"", kModeRead, 0, nullptr, EFI_INVALID_PARAMETER, kNotOpened},
    {"empty name on a file", kOpen, kFile, u"", kModeRead, 0, nullptr, EFI_INVALID_PARAMETER, kNotOpened},
    {"the root as \\", kOpen, kRoot, u"\\", kModeRead, 0, nullptr, EFI_SUCCESS, kIsDirectory},
    {". at the root", kOpen, kRoot, u".", kModeRead, 0, nullptr, EFI_SUCCESS, kIsDirectory},
    {".. at the root", kOpen, kRoot, u"..", kModeRead, 0, nullptr, EFI_INVALID_PARAMETER, kNotOpened},
    {"\\. from the root", kOpen, kRoot, u"\\.", kModeRead, 0, nullptr, EFI_SUCCESS, kIsDirectory},
    {"\\.. from the root", kOpen, kRoot, u"\\..", kModeRead, 0, nullptr, EFI_INVALID_PARAMETER, kNotOpened},
    {". in a directory", kOpen, kDirectory, u".", kModeRead, 0, nullptr, EFI_SUCCESS, kIsDirectory},
    {".. in a directory", kOpen, kDirectory, u"..", kModeRead, 0, nullptr, EFI_SUCCESS, kIsDirectory},
    {"above the root through a directory", kOpen, kRoot, u"probe\\..\\..", kModeRead, 0, nullptr, EFI_INVALID_PARAMETER,
     kNotOpened},
    {"back up and down again", kOpen, kRoot, u"probe\\sub\\..\\file.txt", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {". inside a path", kOpen, kRoot, u"probe\\.\\file.txt", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {"a plain path", kOpen, kRoot, u"probe\\file.txt", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {"a leading separator", kOpen, kRoot, u"\\probe\\file.txt", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {"two leading separators", kOpen, kRoot, u"\\\\probe\\file.txt", kModeRead, 0, nullptr, EFI_SUCCESS, kIsDirectory},
    {"a doubled separator", kOpen, kRoot, u"probe\\\\file.txt", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {"a trailing separator on a directory", kOpen, kRoot, u"probe\\", kModeRead, 0, nullptr, EFI_SUCCESS, kIsDirectory},
    {"a trailing separator on a file", kOpen, kRoot, u"probe\\file.txt\\", kModeRead, 0, nullptr, EFI_NOT_FOUND,
     kNotOpened},
    {"a forward slash", kOpen, kRoot, u"probe/file.txt", kModeRead, 0, nullptr, EFI_INVALID_PARAMETER, kNotOpened},
    {"upper case for lower", kOpen, kRoot, u"PROBE\\FILE.TXT", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {"lower case for mixed", kOpen, kRoot, u"probe\\mixed.case", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {"a long name in another case", kOpen, kRoot, u"probe\\a long name.PLIST.wipekey", kModeRead, 0, nullptr,
     EFI_SUCCESS, kIsFile},
    {"two leading separators, then a missing name", kOpen, kRoot, u"\\\\missing", kModeRead, 0, nullptr, EFI_SUCCESS,
     kIsDirectory},
    {"a trailing dot", kOpen, kRoot, u"probe\\file.txt.", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {"a leading blank", kOpen, kRoot, u"probe\\ file.txt", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {"a trailing blank", kOpen, kRoot, u"probe\\file.txt ", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {"three dots", kOpen, kRoot, u"probe\\...", kModeRead, 0, nullptr, EFI_INVALID_PARAMETER, kNotOpened},
    {"a colon", kOpen, kRoot, u"probe\\a:b", kModeRead, 0, nullptr, EFI_INVALID_PARAMETER, kNotOpened},
    {"a name of 254 characters", kOpen, kRoot, PROBE_NAME_254, kModeRead, 0, nullptr, EFI_NOT_FOUND, kNotOpened},
    {"a name of 255 characters", kOpen, kRoot, u"x" PROBE_NAME_254, kModeRead, 0, nullptr, EFI_NOT_FOUND, kNotOpened},
    {"a name of 256 characters", kOpen, kRoot, u"xy" PROBE_NAME_254, kModeRead, 0, nullptr, EFI_INVALID_PARAMETER,
     kNotOpened},
    {"a path of 256 characters", kOpen, kRoot, u"probe\\" PROBE_NAME_240 u"abcdefghij", kModeRead, 0, nullptr,
     EFI_NOT_FOUND, kNotOpened},
    {"a path of 257 characters", kOpen, kRoot, u"probe\\" PROBE_NAME_240 u"abcdefghijk", kModeRead, 0, nullptr,
     EFI_INVALID_PARAMETER, kNotOpened},
    {"a path of 258 characters", kOpen, kRoot, u"probe\\" PROBE_NAME_240 u"abcdefghijkl", kModeRead, 0, nullptr,
     EFI_INVALID_PARAMETER, kNotOpened},
    {"a path of 259 characters", kOpen, kRoot, u"probe\\" PROBE_NAME_240 u"abcdefghijklm", kModeRead, 0, nullptr,
     EFI_INVALID_PARAMETER, kNotOpened},
    {"a rooted path of 258 characters", kOpen, kRoot, u"\\probe\\" PROBE_NAME_240 u"abcdefghijk", kModeRead, 0, nullptr,
     EFI_INVALID_PARAMETER, kNotOpened},
    {"a path of 250 characters in a directory", kOpen, kDirectory, u"sub\\" PROBE_NAME_240 u"abcdef", kModeRead, 0,
     nullptr, EFI_NOT_FOUND, kNotOpened},
    {"a path of 251 characters in a directory", kOpen, kDirectory, u"sub\\" PROBE_NAME_240 u"abcdefg", kModeRead, 0,
     nullptr, EFI_INVALID_PARAMETER, kNotOpened},
    {". on a file", kOpen, kFile, u".", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {".. on a file", kOpen, kFile, u"..", kModeRead, 0, nullptr, EFI_SUCCESS, kIsDirectory},
    {"a file, then .", kOpen, kRoot, u"probe\\file.txt\\.", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {"a file, then ..", kOpen, kRoot, u"probe\\file.txt\\..", kModeRead, 0, nullptr, EFI_SUCCESS, kIsDirectory},
    {"a missing name with a trailing separator", kOpen, kRoot, u"probe\\missing\\", kModeRead, 0, nullptr,
     EFI_INVALID_PARAMETER, kNotOpened},
    {"a missing name", kOpen, kRoot, u"missing", kModeRead, 0, nullptr, EFI_NOT_FOUND, kNotOpened},
    {"a missing directory on the way", kOpen, kRoot, u"probe\\missing\\file.txt", kModeRead, 0, nullptr, EFI_NOT_FOUND,
     kNotOpened},
    {"a file as a directory", kOpen, kRoot, u"probe\\file.txt\\x", kModeRead, 0, nullptr, EFI_NOT_FOUND, kNotOpened},
    {"a relative name on a file", kOpen, kFile, u"empty", kModeRead, 0, nullptr, EFI_NOT_FOUND, kNotOpened},
    {"an absolute name on a file", kOpen, kFile, u"\\top.txt", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {"a relative name in a directory", kOpen, kDirectory, u"sub\\inner.txt", kModeRead, 0, nullptr, EFI_SUCCESS,
     kIsFile},
    {"an absolute name in a directory", kOpen, kDirectory, u"\\top.txt", kModeRead, 0, nullptr, EFI_SUCCESS, kIsFile},
    {"open mode 0", kOpen, kRoot, u"top.txt", 0, 0, nullptr, EFI_INVALID_PARAMETER, kNotOpened},
    // Directories.
    {"reading a directory", kRead, kDirectory, nullptr, kFileProbeBufferSize, 0, nullptr, EFI_SUCCESS, kRecordOfDot},
    {"reading a directory into no room", kRead, kDirectory, nullptr, 0, 0, nullptr, EFI_BUFFER_TOO_SMALL, kRecordOfDot},
    {"reading a directory into a record without its name", kRead, kDirectory, nullptr, SIZE_OF_EFI_FILE_INFO, 0,
     nullptr, EFI_BUFFER_TOO_SMALL, kRecordOfDot},
    {"every record of a directory", kReadEntries, kDirectory, nullptr, 0, 0, nullptr, EFI_SUCCESS, 7},
    {"every record of the root", kReadEntries, kRoot, nullptr, 0, 0, nullptr, EFI_SUCCESS, 3},
    {"a directory's size", kHasSize, kDirectory, nullptr, 0, 0, nullptr, EFI_SUCCESS, 1},
    {"the root's size", kHasSize, kRoot, nullptr, 0, 0, nullptr, EFI_SUCCESS, 0},
    {"a directory's position", kGetPosition, kDirectory, nullptr, 0, 0, nullptr, EFI_UNSUPPORTED, kNoDetail},
    {"a directory set to its start", kSetPosition, kDirectory, nullptr, 0, 0, nullptr, EFI_SUCCESS, kNoDetail},
    {"a directory set elsewhere", kSetPosition, kDirectory, nullptr, 1, 0, nullptr, EFI_UNSUPPORTED, kNoDetail},
    // Positions.
    {"a file's size", kFileSize, kFile, nullptr, 0, 0, nullptr, EFI_SUCCESS, kFileProbeFileSize},
    {"a file set to its end", kSetPosition, kFile, nullptr, ~0ull, 0, nullptr, EFI_SUCCESS, kFileProbeFileSize},
    {"a file set past its end", kSetPosition, kFile, nullptr, kFileProbeFileSize + 5, 0, nullptr, EFI_SUCCESS,
     kFileProbeFileSize + 5},
    {"a read at the end", kReadAt, kFile, nullptr, kFileProbeFileSize, 4, nullptr, EFI_SUCCESS, 0},
    {"a read past the end", kReadAt, kFile, nullptr, kFileProbeFileSize + 5, 4, nullptr, EFI_DEVICE_ERROR, 4},
    {"a read across the end", kReadAt, kFile, nullptr, kFileProbeFileSize - 3, 8, nullptr, EFI_SUCCESS, 3},
    {"a read of nothing", kRead, kFile, nullptr, 0, 0, nullptr, EFI_SUCCESS, 0},
    // Information records.
    {"file information into no room", kGetInfo, kFile, nullptr, 0, 0, &EFI_FILE_INFO_ID, EFI_BUFFER_TOO_SMALL,
     kRecordOfFile},
    {"file information without room for the name", kGetInfo, kFile, nullptr, SIZE_OF_EFI_FILE_INFO, 0,
     &EFI_FILE_INFO_ID, EFI_BUFFER_TOO_SMALL, kRecordOfFile},
    {"file information one byte short", kGetInfo, kFile, nullptr, kRecordOfFile - 1, 0, &EFI_FILE_INFO_ID,
     EFI_BUFFER_TOO_SMALL, kRecordOfFile},
    {"file information in exactly its room", kGetInfo, kFile, nullptr, kRecordOfFile, 0, &EFI_FILE_INFO_ID, EFI_SUCCESS,
     kRecordOfFile},
    {"the root's information", kGetInfo, kRoot, nullptr, kFileProbeBufferSize, 0, &EFI_FILE_INFO_ID, EFI_SUCCESS,
     kRecordOfRoot},
    {"an unknown information type", kGetInfo, kFile, nullptr, kFileProbeBufferSize, 0,
     &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, EFI_UNSUPPORTED, kFileProbeBufferSize},
};
}  // namespace file_probe_rows

inline constexpr const FileProbeRow *kFileProbeRows = file_probe_rows::kRows;
inline constexpr UINTN kFileProbeRowCount = sizeof file_probe_rows::kRows / sizeof file_probe_rows::kRows[0];

// Runs one row on the volume and closes every handle it opened.
FileProbeResult RunFileProbeRow(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume, const FileProbeRow &row);
