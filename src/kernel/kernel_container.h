// The compressed kernel-cache container: a 384-byte big-endian header ("comp", the coder's tag, the Adler-32
// and both lengths) and the LZSS or LZVN stream, checked and expanded in memory before the kernel is placed.
#pragma once

#include "boot/file_access.h"
#include "efi/device_path.h"
#include "kernel/adler32.h"
#include "kernel/kernel_image.h"

struct CompressedKernelHeader {
  UINT8 signature[4];        // "comp"
  UINT8 compressionType[4];  // "lzss" or "lzvn"
  UINT32 adler32;            // big-endian, of the expanded image
  UINT32 uncompressedSize;   // big-endian
  UINT32 compressedSize;     // big-endian, of the stream after the header
  UINT32 slideVersion;       // big-endian; 0: the kernel inside cannot be slid
  UINT8 reserved[360];
};
static_assert(sizeof(CompressedKernelHeader) == 384);
static_assert(__builtin_offsetof(CompressedKernelHeader, adler32) == 8);

// The checksum of the last kernel cache loaded: the four bytes at offset 8 of its slice (a container's adler32
// field as stored, big-endian), in a tracked block replaced on every successful load. Null before the first.
extern UINT8 *kernelCacheChecksum;

// The kernel cache last loaded (or last tried by device path): its path, or a device path's text form, in a
// tracked string replaced on every store. Null before the first.
extern CHAR16 *gKernelCachePath;

// Replaces gKernelCachePath with a tracked copy of `path`; the old one stays when no copy can be made.
void RememberKernelCachePath(const CHAR16 *path);

// Reads the kernel cache in `file`: selects the slice, and when it is a container checks and expands it and
// turns `file` into an in-memory file over the expanded image (closing what it was); then LoadKernel. A
// container whose slideVersion is 0 turns a requested slide off and locks it (slide 0). On success records
// kernelCacheChecksum. On return every buffer of this call is released; the handle holds nothing of ours.
//   EFI_UNSUPPORTED        a compression tag other than "lzss" or "lzvn"
//   EFI_OUT_OF_RESOURCES   no room for the compressed or expanded data
//   EFI_NOT_FOUND          fewer compressed bytes than the header announces (in the file or in the slice)
//   EFI_DEVICE_ERROR       an expanded length or Adler-32 other than the header's
//   EFI_LOAD_ERROR         a container header cut short
//   EFI_INVALID_PARAMETER  a null argument
//   other                  statuses of FindArchSlice, ReadFile and LoadKernel pass through
EFI_STATUS ReadKernelCache(FileHandle *file, KernelImageInfo *kernel);

// One candidate by name: opened through the file layer (on the root directory, or as a file-path device path
// sent to the load-file protocol when one is given), read with ReadKernelCache and closed. On success the path
// is remembered. Returns the open's or ReadKernelCache's status.
EFI_STATUS LoadKernelCacheFile(const CHAR16 *path, EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root,
                               KernelImageInfo *kernel);

// One candidate by device path (which must end with its end node): fetched whole through the load-file
// protocol, or without one opened by its file-path nodes on the root directory, then read with
// ReadKernelCache. The path's text form is remembered whether or not the load succeeds.
//   EFI_INVALID_PARAMETER  a null path or record, or a malformed path
//   EFI_NOT_FOUND          no load-file protocol and a path without file-path nodes or no root directory
//   EFI_OUT_OF_RESOURCES   no room for the copy of the path
//   other                  the open's or ReadKernelCache's status
EFI_STATUS LoadKernelCacheDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path, EFI_LOAD_FILE_PROTOCOL *load_file,
                                     EFI_FILE_PROTOCOL *root, KernelImageInfo *kernel);
