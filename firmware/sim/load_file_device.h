// A network boot device: the load-file protocol over a host directory, on a handle whose device path is that of
// a network controller (PciRoot(0x0)/Pci(0x19,0x0)/MAC(...)). LoadFile answers by the file-path nodes of the
// path it is given, the way a network boot driver serves files from its server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efi/load_file.h"
#include "efi/system_table.h"

struct SimLoadFileDevice;
struct SimLoadFileInstance {
  EFI_LOAD_FILE_PROTOCOL Protocol;
  SimLoadFileDevice *Owner;
};

// Every call is in simfw's call log as "LoadFile.LoadFile" (boot policy, buffer size asked for, buffer) with the
// detail "net0:\\path" (the name the path gives, or "<no file>"). Planned read faults take the same tag, offset
// 0. Answers: EFI_INVALID_PARAMETER without a size; EFI_NOT_FOUND for a path with no file-path node, a missing
// file, a directory or a name leaving the root; EFI_BUFFER_TOO_SMALL with the size for a null buffer or a short
// size; else the bytes and their count.
struct SimLoadFileDevice {
  std::string Root;  // host directory served
  std::string Name;  // "net0"
  uint8_t Mac[6] = {0x02, 0x00, 0x00, 0x56, 0x4C, 0x4D};
  SimLoadFileInstance LoadFile{};
  std::vector<uint8_t> DevicePath;  // ends with an end node
  EFI_HANDLE Handle = nullptr;      // once installed
  uint32_t Calls = 0;               // LoadFile calls so far
  // A file that changes on the server: from call number SizeChangeFromCall on (1: the first), every file
  // appears SizeChange bytes longer (zeros appended) or shorter (cut).
  uint32_t SizeChangeFromCall = 0;  // 0: never
  int64_t SizeChange = 0;
};

// A device over `root` (which must be a directory). Null with `error` set otherwise.
std::unique_ptr<SimLoadFileDevice> SimLoadFileDeviceCreate(const std::string &root, const std::string &name,
                                                           std::string *error);
// Installs the load-file protocol and the device path on a new handle through `bs`.
EFI_STATUS SimLoadFileDeviceInstall(EFI_BOOT_SERVICES *bs, SimLoadFileDevice *device);
