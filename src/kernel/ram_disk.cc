#include "kernel/ram_disk.h"

#include "boot/file_access.h"
#include "boot/options.h"
#include "handoff/device_tree.h"
#include "kernel/fat_file.h"
#include "kernel/file_signature.h"
#include "lib/console.h"
#include "lib/device_path_utils.h"
#include "lib/fatal_error.h"
#include "lib/kernel_memory.h"
#include "lib/memory_utils.h"
#include "lib/tracked_memory.h"
#include "measure/measured_boot.h"

namespace {

// The range entry holds a 32-bit address and length.
constexpr UINT64 kRangeLimit = 0x100000000ull;

// A null load_file selects the file path. A failure may leave the handle open, since the caller
// closes it whatever the result.
EFI_STATUS OpenRamDisk(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, FileHandle *file) {
  if (!load_file) return OpenFile(nullptr, root, gBootOptions.RamDiskPath, file);
  const EFI_DEVICE_PATH_PROTOCOL *path = gBootOptions.RamDiskDevicePath;
  if (!path) return EFI_UNSUPPORTED;
  EFI_STATUS status = OpenFile(load_file, nullptr, nullptr, file);
  if (EFI_ERROR(status)) return status;
  // The handle owns its path and gives it back on close; the options keep theirs.
  UINTN size = GetDevicePathSize(path);
  void *copy = size ? AllocateTrackedPool(size) : nullptr;
  if (!copy) return EFI_OUT_OF_RESOURCES;
  CopyMemory(copy, path, size);
  file->DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
  return EFI_SUCCESS;
}

void CloseRamDisk(FileHandle *file, UINT8 *checked) {
  CloseFile(file);
  if (checked) FreeTrackedPool(checked);
}

}  // namespace

EFI_STATUS LoadRAMDisk(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root) {
  if (gBootOptions.RamDiskDevicePath) {
    ConsolePrint("Looking for RAM Disk path '%D'\n", gBootOptions.RamDiskDevicePath);
  } else if (gBootOptions.RamDiskPath) {
    ConsolePrint("Looking for RAM Disk file '%S'\n", gBootOptions.RamDiskPath);
  } else {
    return EFI_SUCCESS;
  }

  FileHandle file = {};  // closed on every path, also when nothing was opened
  EFI_STATUS status = OpenRamDisk(load_file, root, &file);
  UINT8 *checked = nullptr;  // the signature check's copy, which the handle may read from
  if (!EFI_ERROR(status)) {
    status = CheckFileSignature(&file, load_file, root, load_file ? nullptr : gBootOptions.RamDiskPath,
                                load_file ? gBootOptions.RamDiskDevicePath : nullptr, "RAM disk", &checked);
  }
  if (EFI_ERROR(status)) {
    CloseFile(&file);
    return status;
  }
  UINT64 size = 0, offset = 0;
  status = FindArchSlice(&file, &size, &offset);
  if (!EFI_ERROR(status) && size >= kRangeLimit) status = EFI_LOAD_ERROR;
  if (EFI_ERROR(status)) {
    // Over the network the slice check fetches the whole image: one too large for memory fails here.
    ConsolePrint("Error reading RAM disk\n");
    CloseRamDisk(&file, checked);
    return status;
  }

  UINT64 placed = size, kernel_address = 0;
  UINT64 address = AllocateKernelMemory(&placed, &kernel_address);
  if (!address) {
    CloseRamDisk(&file, checked);
    FatalError("Could not allocate RAM disk memory");
  }
  if (address >= kRangeLimit || size > kRangeLimit - address) {
    FreeKernelMemory(address, kernel_address, placed);
    CloseRamDisk(&file, checked);
    return EFI_LOAD_ERROR;
  }

  UINTN count = static_cast<UINTN>(size);
  status = ReadFile(&file, &count, reinterpret_cast<void *>(address));
  if (!EFI_ERROR(status) && count != size) status = EFI_END_OF_FILE;
  if (EFI_ERROR(status)) {
    ConsolePrint("Error reading RAM disk\n");
    FreeKernelMemory(address, kernel_address, placed);  // the boot goes on without it
  } else {
    MeasureLoadedFile(gBootOptions.RamDiskPath, reinterpret_cast<const void *>(address), size);
    status = AddMemoryRange("RAMDisk", address, size);
  }
  CloseRamDisk(&file, checked);
  return status;
}
