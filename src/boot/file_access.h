// One file interface over both sources the loader reads from: a directory on the boot volume (simple file
// system) or, on a network boot, the firmware's load-file protocol, which hands out whole files named by a
// device path. Plus the whole-file read most callers use and the paths of files beside the loader.
#pragma once

#include "efi/device_path.h"
#include "efi/load_file.h"
#include "efi/simple_file_system.h"

// One open file, owned by the caller (usually on the stack).
struct FileHandle {
  EFI_LOAD_FILE_PROTOCOL *LoadFile;  // a network source, or null
  EFI_FILE_PROTOCOL *File;           // an opened file on a volume, or null
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // network source: tracked path naming the file
  UINT8 *Buffer;     // network source: the whole file once fetched (tracked); or one another part installed
  UINT64 Position;   // bytes already handed out of Buffer
  UINT64 Size;       // file size once known, else 0
};

constexpr UINTN kFileReadChunk = 0x100000;

// With a load-file protocol: clears the handle, stores the protocol and, when a name is given, a file-path
// device path for it; nothing is read yet (EFI_OUT_OF_RESOURCES when the path cannot be allocated). Otherwise
// opens the name read-only on the root directory and returns the Open status.
EFI_STATUS OpenFile(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, const CHAR16 *name, FileHandle *handle);
// The file's information record in a new tracked buffer (free with FreeTrackedPool). Other failures than a
// short buffer print "Couldn't get file info.\n" and return the status.
EFI_STATUS GetFileInfo(EFI_FILE_PROTOCOL *file, EFI_FILE_INFO **info);
// The file's size; for a network source the first call asks the device.
EFI_STATUS GetFileSize(FileHandle *handle, UINT64 *size);
// Reads up to *count bytes into destination and sets *count to the bytes delivered (0 on failure). Volume
// files are read in 1 MiB chunks with a "." on the console before each. A network file read in one call of
// exactly its size goes straight into destination; otherwise it is fetched once into the handle's buffer.
// A network source that does not deliver the size it announced stops the boot ("Network file size
// mismatch\n").
EFI_STATUS ReadFile(FileHandle *handle, UINTN *count, void *destination);
// Clears position and size and releases what the handle holds: its device path and fetched buffer, or the
// opened file. A buffer another part installed on a handle without device path is left to its owner.
void CloseFile(FileHandle *handle);
// A whole file in a new tracked buffer of exactly its size: by name (either source) or by a device path (a
// network source, or the file-path nodes of the path on the root directory). An empty file gives success,
// size 0 and no buffer.
EFI_STATUS ReadWholeFile(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, const CHAR16 *name,
                         const EFI_DEVICE_PATH_PROTOCOL *path, UINTN *size, void **buffer);
// A file beside the loader: on a network boot named by the loader's own path with its last part replaced,
// otherwise by name on the root directory. A warning with data is success.
EFI_STATUS LoadFileNearLoader(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, const CHAR16 *name,
                              UINTN *size, void **buffer);
// A new tracked device path: `path` up to its last file-path (or IPv4) node, that node rewritten as a file path
// holding its text, cut after the last "/" or "\" when `replace_last` is true, with `name` appended. Null when
// the path has no such node, is malformed or memory runs out.
EFI_DEVICE_PATH_PROTOCOL *BuildSiblingPath(const EFI_DEVICE_PATH_PROTOCOL *path, const CHAR16 *name, bool replace_last);
// The name held by the first run of file-path nodes, as a new tracked string: with `whole_path` the whole path
// with "/" turned into "\", otherwise its last part. Null when the path has no file-path node.
CHAR16 *FilePathToName(const EFI_DEVICE_PATH_PROTOCOL *path, bool whole_path);
