// Multi-architecture (fat) files: finding the x86-64 slice of a kernel cache, kernel or RAM disk.
#pragma once

#include "boot/file_access.h"

// Fat header magics as the first four bytes read little-endian: the standard big-endian file, and the same
// header written in little-endian order.
constexpr UINT32 kFatMagicBigEndian = 0xBEBAFECA;     // bytes CA FE BA BE
constexpr UINT32 kFatMagicLittleEndian = 0xCAFEBABE;  // bytes BE BA FE CA

struct FatHeader {
  UINT32 Magic;
  UINT32 ArchCount;
};
static_assert(sizeof(FatHeader) == 8);

struct FatArch {
  UINT32 CpuType;
  UINT32 CpuSubtype;
  UINT32 Offset;
  UINT32 Size;
  UINT32 Align;
};
static_assert(sizeof(FatArch) == 20);

// Moves the read position. An opened volume file takes the protocol's SetPosition (and its status); any other
// handle must not be moved past its size (EFI_INVALID_PARAMETER).
EFI_STATUS SetFilePosition(FileHandle *file, UINT64 position);

// Reads the whole file from its start into a new tracked buffer (*bytes, *size; free it with FreeTrackedPool once
// the handle is closed) and turns the handle into one that hands out exactly those bytes, so that what is checked
// or measured is what is parsed. Read errors are returned and leave the handle as it was.
EFI_STATUS ReadFileIntoMemory(FileHandle *file, UINT8 **bytes, UINTN *size);

// Picks the slice to load and leaves the file positioned at it. A fat file (either byte order) offers its
// records; a thin 64-bit Mach-O file is one record of its own CPU type and subtype covering the whole file;
// anything else (a compressed container, a RAM disk, a 32-bit kernel) is taken whole. Among records only
// CPU_TYPE_X86_64 counts: the first of subtype 3 is taken, and one of gBoot.KernelCpuSubtype (3 when unset)
// replaces it, the last such record winning.
//   EFI_LOAD_ERROR         short header or record, no architectures, a byte-swapped Mach-O header, nothing
//                          selected, or a selected slice that does not lie inside the file
//   EFI_INVALID_PARAMETER  a null argument
//   other                  failures of SetFilePosition and GetFileSize pass through
EFI_STATUS FindArchSlice(FileHandle *file, UINT64 *slice_size, UINT64 *slice_offset);
