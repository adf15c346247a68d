#include "kernel/fat_file.h"

#include "boot/boot_globals.h"
#include "kernel/macho_format.h"
#include "lib/console.h"
#include "lib/tracked_memory.h"

namespace {

UINT32 Swap32(UINT32 v) { return __builtin_bswap32(v); }

UINT32 ReadLE32(const UINT8 *p) {
  UINT32 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// Reads exactly `size` bytes. A read error passes through; fewer bytes are EFI_LOAD_ERROR.
EFI_STATUS ReadExactly(FileHandle *file, void *buffer, UINTN size) {
  UINTN count = size;
  EFI_STATUS status = ReadFile(file, &count, buffer);
  if (EFI_ERROR(status)) return status;
  return count == size ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

// The offset and size mean nothing until taken is set.
struct SliceChoice {
  UINT32 preferred;
  bool taken;
  UINT64 offset;
  UINT64 size;
};

void ConsiderArch(SliceChoice *choice, const FatArch &arch) {
  if (arch.CpuType != CPU_TYPE_X86_64) return;
  // With 8 preferred and records of subtype 3, 8, 3, the first 3 is taken, the 8 replaces it, and
  // the last 3 is passed over because taken is already set.
  if (arch.CpuSubtype == choice->preferred || (!choice->taken && arch.CpuSubtype == CPU_SUBTYPE_X86_64_ALL)) {
    choice->taken = true;
    choice->offset = arch.Offset;
    choice->size = arch.Size;
  }
}

}  // namespace

EFI_STATUS SetFilePosition(FileHandle *file, UINT64 position) {
  if (!file) return EFI_INVALID_PARAMETER;
  // A handle backed by LoadFile or by a memory buffer has no firmware file position to move, so
  // below only its own Position field changes. A position equal to the size is still accepted
  // there.
  if (file->File && !file->LoadFile && !file->Buffer) return file->File->SetPosition(file->File, position);
  UINT64 size = 0;
  EFI_STATUS status = GetFileSize(file, &size);
  if (EFI_ERROR(status)) return status;
  if (position > size) return EFI_INVALID_PARAMETER;
  file->Position = position;
  return EFI_SUCCESS;
}

EFI_STATUS FindArchSlice(FileHandle *file, UINT64 *slice_size, UINT64 *slice_offset) {
  if (!file || !slice_size || !slice_offset) return EFI_INVALID_PARAMETER;
  *slice_size = 0;
  *slice_offset = 0;

  // Callers may have read from the file already; the headers are at its start.
  EFI_STATUS status = SetFilePosition(file, 0);
  if (EFI_ERROR(status)) return status;

  UINT8 header[kMachHeaderCommonSize];
  status = ReadExactly(file, header, sizeof(FatHeader));
  if (EFI_ERROR(status)) return status;

  SliceChoice choice = {gBoot.KernelCpuSubtype ? gBoot.KernelCpuSubtype : CPU_SUBTYPE_X86_64_ALL, false, 0, 0};
  UINT32 magic = ReadLE32(header);
  if (magic == kFatMagicBigEndian || magic == kFatMagicLittleEndian) {
    bool swap = magic == kFatMagicBigEndian;
    UINT32 count = ReadLE32(header + 4);
    if (swap) count = Swap32(count);
    if (count == 0) return EFI_LOAD_ERROR;
    // A count larger than the file can hold ends at the first short read.
    for (UINT32 i = 0; i < count; i++) {
      FatArch arch;
      status = ReadExactly(file, &arch, sizeof arch);
      if (EFI_ERROR(status)) return status;
      if (swap) {
        arch.CpuType = Swap32(arch.CpuType);
        arch.CpuSubtype = Swap32(arch.CpuSubtype);
        arch.Offset = Swap32(arch.Offset);
        arch.Size = Swap32(arch.Size);
      }
      ConsiderArch(&choice, arch);
    }
  } else {
    status = SetFilePosition(file, 0);
    if (EFI_ERROR(status)) {
      ConsolePrint("Couldn't set position back to 0.\n");
      return status;
    }
    status = ReadExactly(file, header, sizeof header);
    if (EFI_ERROR(status)) return status;
    status = SetFilePosition(file, 0);
    if (EFI_ERROR(status)) {
      ConsolePrint("Couldn't set position back to 0.\n");
      return status;
    }
    UINT64 file_size = 0;
    status = GetFileSize(file, &file_size);
    if (EFI_ERROR(status)) return status;
    if (magic == MH_CIGAM || magic == MH_CIGAM_64) return EFI_LOAD_ERROR;
    if (magic == MH_MAGIC_64) {
      mach_header_64 mach;
      __builtin_memcpy(&mach, header, sizeof header);
      ConsiderArch(&choice, FatArch{mach.cputype, mach.cpusubtype, 0, 0, 0});
      choice.size = choice.taken ? file_size : 0;
    } else {
      // Anything else is taken whole: a compressed container, and a 32-bit kernel whatever processor it
      // names, so that loading it says why it does not boot instead of failing here without a word.
      choice = {choice.preferred, true, 0, file_size};
    }
  }

  if (!choice.taken || choice.size == 0) return EFI_LOAD_ERROR;
  UINT64 file_size = 0;
  status = GetFileSize(file, &file_size);
  if (EFI_ERROR(status)) return status;
  if (choice.offset > file_size || choice.size > file_size - choice.offset) return EFI_LOAD_ERROR;
  if (choice.offset) {
    status = SetFilePosition(file, choice.offset);
    if (EFI_ERROR(status)) return status;
  }
  *slice_size = choice.size;
  *slice_offset = choice.offset;
  return EFI_SUCCESS;
}

EFI_STATUS ReadFileIntoMemory(FileHandle *file, UINT8 **bytes, UINTN *size) {
  UINT64 file_size = 0;
  EFI_STATUS status = GetFileSize(file, &file_size);
  if (EFI_ERROR(status)) return status;
  if (file_size > ~UINTN(0) - 1) return EFI_OUT_OF_RESOURCES;
  *size = static_cast<UINTN>(file_size);
  *bytes = static_cast<UINT8 *>(AllocateTrackedPool(*size ? *size : 1));
  if (!*bytes) return EFI_OUT_OF_RESOURCES;
  UINTN count = *size;
  status = SetFilePosition(file, 0);
  if (!EFI_ERROR(status)) status = ReadFile(file, &count, *bytes);
  if (!EFI_ERROR(status) && count != *size) status = EFI_END_OF_FILE;
  if (EFI_ERROR(status)) {
    FreeTrackedPool(*bytes);
    *bytes = nullptr;
    return status;
  }
  // A handle holding an installed buffer closes nothing, so the file goes first.
  CloseFile(file);
  __builtin_memset(file, 0, sizeof *file);
  file->Buffer = *bytes;
  file->Size = *size;
  return EFI_SUCCESS;
}
