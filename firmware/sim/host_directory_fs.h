// A simple file system over a host directory tree, served on a partition's handle the way EDK2's FAT driver
// serves a FAT volume (firmware/fsprobe holds the two to the same answers): "\" separated paths, names matched
// without regard to case and without leading blanks or trailing blanks and dots, no empty names, no ".." above the
// root, "." and ".." entries in every directory but the root, one file-information record per directory read,
// directories as large as their entries' clusters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efi/simple_file_system.h"
#include "efi/system_table.h"

struct HostDirectoryVolume;
struct HostFile;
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
  std::vector<HostFile *> Handles;  // the open handles: a loader that exits leaves some, the volume frees them
  ~HostDirectoryVolume();
};

// A volume over `root` (which must be a directory). Null with `error` set otherwise.
std::unique_ptr<HostDirectoryVolume> HostDirectoryFsCreate(const std::string &root, const std::string &name,
                                                           std::string *error);
// Installs the simple file system protocol on `handle` (a partition's handle, or a new one when it is null).
EFI_STATUS HostDirectoryFsInstall(EFI_BOOT_SERVICES *bs, HostDirectoryVolume *volume, EFI_HANDLE *handle);
// Every call is in simfw's call log: "File.Open" (open mode; detail "disk0p2: name as given"), "File.Read" (size
// asked for, position; detail "disk0p2:\\path"), "File.Write" likewise. Planned read faults take the same tag
// ("disk0p2:\\System\\file", the path as the volume spells it) and an offset in the file; see block_device.h.
