// A simple file system over a host directory tree, served on a partition's handle the way firmware's FAT driver
// serves a FAT volume: "\" separated paths, names matched without regard to case, "." and ".." entries in every
// directory but the root, one file-information record per directory read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efi/simple_file_system.h"
#include "efi/system_table.h"

struct HostDirectoryVolume;
struct SimFileSystemInstance {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
  HostDirectoryVolume *Owner;
};

struct HostDirectoryVolume {
  std::string Root;      // host directory that is the volume's root
  std::string Name;      // how the call log names the volume ("disk0p2")
  std::u16string Label;  // answered for the volume-label and file-system information
  bool ReadOnly = false;
  uint64_t VolumeSize = 64ull << 20;
  uint32_t ClusterSize = 4096;
  SimFileSystemInstance FileSystem{};
  size_t OpenFiles = 0;  // file handles not yet closed: a test can check that the loader closes what it opens
  // Reads of a file (path from the root, "\" separated, compared without regard to case) that cover `Offset` fail
  // with EFI_DEVICE_ERROR; `Remaining` counts down, -1 never.
  struct ReadFault {
    std::string Path;
    uint64_t Offset;
    int64_t Remaining;
  };
  std::vector<ReadFault> ReadFaults;
};

// A volume over `root` (which must be a directory). Null with `error` set otherwise.
std::unique_ptr<HostDirectoryVolume> HostDirectoryFsCreate(const std::string &root, const std::string &name,
                                                           std::string *error);
// Installs the simple file system protocol on `handle` (a partition's handle, or a new one when it is null).
EFI_STATUS HostDirectoryFsInstall(EFI_BOOT_SERVICES *bs, HostDirectoryVolume *volume, EFI_HANDLE *handle);
// Plans a read fault on a file of the volume (see ReadFault).
void HostDirectoryFsFailReadAt(HostDirectoryVolume *volume, const std::string &path, uint64_t offset,
                               int64_t count = -1);

// UTF-8 and UTF-16 conversion for names and texts that cross between host and firmware; invalid input becomes
// U+FFFD.
std::u16string Utf8ToUtf16(const std::string &text);
std::string Utf16ToUtf8(const std::u16string &text);
