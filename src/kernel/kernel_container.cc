#include "kernel/kernel_container.h"

#include "boot/boot_globals.h"
#include "diag/performance_records.h"
#include "kernel/fat_file.h"
#include "kernel/file_signature.h"
#include "kernel/lzss.h"
#include "kernel/lzvn.h"
#include "kernel/macho_loader.h"
#include "lib/device_path_text.h"
#include "lib/device_path_utils.h"
#include "lib/firmware_services.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "measure/measured_boot.h"

// The four bytes as they stand in the file, not swapped to host order; null until a first load
// succeeds.
UINT8 *kernelCacheChecksum = nullptr;
CHAR16 *gKernelCachePath = nullptr;

namespace {

// The tags are four characters without a terminator, so they cannot be compared as strings.
bool TagIs(const UINT8 (&tag)[4], const char *text) { return __builtin_memcmp(tag, text, 4) == 0; }

UINT32 BigEndian32(UINT32 stored) { return __builtin_bswap32(stored); }

// A zero-length request still gets a block, so that a buffer pointer always means "ours to free".
void *AllocateBuffer(UINT32 size) { return AllocateTrackedPool(size ? size : 1); }

EFI_STATUS RecordChecksum(const UINT8 *bytes) {
  UINT8 *block = static_cast<UINT8 *>(AllocateTrackedPool(4));
  if (!block) return EFI_OUT_OF_RESOURCES;
  __builtin_memcpy(block, bytes, 4);
  if (kernelCacheChecksum) FreeTrackedPool(kernelCacheChecksum);
  kernelCacheChecksum = block;
  return EFI_SUCCESS;
}

// Reads the stream after the header and expands it. On success *expanded holds *produced bytes matching the
// header's length and checksum.
EFI_STATUS ExpandContainer(FileHandle *file, const CompressedKernelHeader &header, UINT64 slice_size,
                           UINT8 **compressed, UINT8 **expanded, UINTN *produced) {
  // Both buffers belong to the caller as soon as they are allocated, also when a later step fails;
  // ReadKernelCache frees them after success and failure alike.
  bool lzvn = TagIs(header.compressionType, "lzvn");
  if (!lzvn && !TagIs(header.compressionType, "lzss")) return EFI_UNSUPPORTED;
  UINT32 compressed_size = BigEndian32(header.compressedSize);
  UINT32 uncompressed_size = BigEndian32(header.uncompressedSize);

  // A stream running past its slice would be read from the next one.
  if (compressed_size > slice_size - sizeof header) return EFI_NOT_FOUND;
  *compressed = static_cast<UINT8 *>(AllocateBuffer(compressed_size));
  if (!*compressed) return EFI_OUT_OF_RESOURCES;
  PerfMark("Start ReadKernelCache");
  UINTN count = compressed_size;
  EFI_STATUS status = ReadFile(file, &count, *compressed);
  PerfMark("End ReadKernelCache");
  if (EFI_ERROR(status)) return status;
  if (count != compressed_size) return EFI_NOT_FOUND;

  *expanded = static_cast<UINT8 *>(AllocateBuffer(uncompressed_size));
  if (!*expanded) return EFI_OUT_OF_RESOURCES;
  PerfMark("Start UncompressKernelCache");
  *produced = lzvn ? DecompressLZVN(*expanded, uncompressed_size, *compressed, compressed_size)
                   : DecompressLZSS(*expanded, uncompressed_size, *compressed, compressed_size);
  PerfMark("End UncompressKernelCache");
  // The length is tested first, so the checksum runs only over a completely filled buffer.
  if (*produced != uncompressed_size || Adler32(*expanded, *produced) != BigEndian32(header.adler32))
    return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

// ReadKernelCache on the bytes measured under the file's name (or its device path's text) when a TPM measures
// this boot, else on the file as it is.
EFI_STATUS ReadMeasuredKernelCache(FileHandle *file, const CHAR16 *name, const EFI_DEVICE_PATH_PROTOCOL *path,
                                   KernelImageInfo *kernel) {
  CHAR16 *text = !name && path && MeasuringTpm() ? DevicePathToText(path) : nullptr;
  void *measured = nullptr;
  EFI_STATUS status = MeasureOpenedFile(file, name ? name : text, &measured);
  if (text) gFirmware.BootServices->FreePool(text);
  if (!EFI_ERROR(status)) status = ReadKernelCache(file, kernel);
  if (measured) FreeTrackedPool(measured);
  return status;
}

}  // namespace

// Running out of memory is silent and keeps the former path, as the result of a load does not
// depend on it. Copying before freeing also makes it possible to pass gKernelCachePath itself.
void RememberKernelCachePath(const CHAR16 *path) {
  if (!path) return;
  CHAR16 *copy = static_cast<CHAR16 *>(AllocateTrackedPool(WideSize(path)));
  if (!copy) return;
  __builtin_memcpy(copy, path, WideSize(path));
  if (gKernelCachePath) FreeTrackedPool(gKernelCachePath);
  gKernelCachePath = copy;
}

EFI_STATUS ReadKernelCache(FileHandle *file, KernelImageInfo *kernel) {
  if (!file || !kernel) return EFI_INVALID_PARAMETER;
  UINT64 slice_size = 0, slice_offset = 0;
  EFI_STATUS status = FindArchSlice(file, &slice_size, &slice_offset);
  if (EFI_ERROR(status)) return status;

  CompressedKernelHeader header = {};
  UINTN count = sizeof header;
  status = ReadFile(file, &count, &header);
  if (EFI_ERROR(status)) return status;
  UINT8 checksum[4];
  // Taken before the kind of input is known. Without a container these are simply the bytes at the
  // same place in the slice, or zero where a short file did not reach.
  __builtin_memcpy(checksum, &header.adler32, sizeof checksum);

  UINT8 *compressed = nullptr, *expanded = nullptr;
  // Four bytes are enough to rule a container out, so a file shorter than the header can still go
  // to the loader as it is.
  if (count >= sizeof header.signature && TagIs(header.signature, "comp")) {
    // ExpandContainer subtracts the header size from the slice size and depends on this test to
    // keep that from wrapping.
    if (count != sizeof header || slice_size < sizeof header) return EFI_LOAD_ERROR;
    // Version 0 pins the kernel at slide 0. This has to be settled before LoadKernel runs, and it
    // stays in force for later attempts even if this one fails. Comparing with zero needs no byte
    // swap.
    if (header.slideVersion == 0 && (gBoot.BootFlags & kBootSlideEnabled)) {
      gBoot.KernelSlide = 0;
      gBoot.SlideLocked = true;
      gBoot.BootFlags &= ~kBootSlideEnabled;
    }
    UINTN produced = 0;
    status = ExpandContainer(file, header, slice_size, &compressed, &expanded, &produced);
    if (!EFI_ERROR(status)) {
      CloseFile(file);
      // Clearing the whole handle drops the closed source and puts Position back to 0, so reading
      // starts at the first expanded byte.
      __builtin_memset(file, 0, sizeof *file);
      file->Buffer = expanded;
      file->Size = produced;
    }
  } else {
    // Goes back to the start of the file, not of the slice.
    status = SetFilePosition(file, 0);
  }

  if (!EFI_ERROR(status)) status = LoadKernel(file, kernel);
  if (!EFI_ERROR(status)) status = RecordChecksum(checksum);

  // The callers still close this handle, so it must not keep a pointer to the buffer freed below.
  // If expansion failed, the handle still refers to the original file and is left alone.
  if (expanded && file->Buffer == expanded) {
    file->Buffer = nullptr;
    file->Size = 0;
    file->Position = 0;
  }
  if (expanded) FreeTrackedPool(expanded);
  if (compressed) FreeTrackedPool(compressed);
  return status;
}

EFI_STATUS LoadKernelCacheFile(const CHAR16 *path, EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root,
                               KernelImageInfo *kernel) {
  if (!path || !kernel) return EFI_INVALID_PARAMETER;
  FileHandle file = {};
  EFI_STATUS status = OpenFile(load_file, root, path, &file);
  if (EFI_ERROR(status)) return status;
  UINT8 *checked = nullptr;
  status = CheckFileSignature(&file, load_file, root, path, nullptr, "kernel cache", &checked);
  if (!EFI_ERROR(status)) status = ReadMeasuredKernelCache(&file, path, nullptr, kernel);
  CloseFile(&file);
  if (checked) FreeTrackedPool(checked);
  if (!EFI_ERROR(status)) RememberKernelCachePath(path);
  return status;
}

EFI_STATUS LoadKernelCacheDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path, EFI_LOAD_FILE_PROTOCOL *load_file,
                                     EFI_FILE_PROTOCOL *root, KernelImageInfo *kernel) {
  if (!path || !kernel) return EFI_INVALID_PARAMETER;
  UINTN size = GetDevicePathSize(path);
  if (!size) return EFI_INVALID_PARAMETER;

  FileHandle file = {};
  UINT8 *checked = nullptr;
  EFI_STATUS status;
  if (load_file) {
    file.LoadFile = load_file;
    file.DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateTrackedPool(size));
    if (!file.DevicePath) return EFI_OUT_OF_RESOURCES;
    __builtin_memcpy(file.DevicePath, path, size);
    status = CheckFileSignature(&file, load_file, root, nullptr, path, "kernel cache", &checked);
    if (!EFI_ERROR(status)) status = ReadMeasuredKernelCache(&file, nullptr, path, kernel);
  } else {
    // A volume boot: the path names the file by its file-path nodes on the boot volume.
    CHAR16 *name = FilePathToName(path, true);
    status = name && root ? OpenFile(nullptr, root, name, &file) : EFI_NOT_FOUND;
    if (!EFI_ERROR(status)) status = CheckFileSignature(&file, nullptr, root, name, nullptr, "kernel cache", &checked);
    if (name) FreeTrackedPool(name);
    if (!EFI_ERROR(status)) status = ReadMeasuredKernelCache(&file, nullptr, path, kernel);
  }

  CHAR16 *text = DevicePathToText(path);
  if (text) {
    RememberKernelCachePath(text);
    gFirmware.BootServices->FreePool(text);
  }
  CloseFile(&file);
  if (checked) FreeTrackedPool(checked);
  return status;
}
