// Simulated disks: a disk's bytes (an image file or memory), the block I/O and disk I/O protocols over the whole
// disk or over a window of it (a partition), the read-fault hook and the device paths a PC's firmware gives disks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efi/block_io.h"
#include "efi/device_path.h"
#include "efi/system_table.h"

constexpr uint32_t kSimBlockSize = 512;

// The bytes of one disk, shared by the disk's device and its partitions' devices.
struct SimDiskStorage {
  std::string Name;  // "disk0": how the call log names the disk
  int Fd = -1;       // image file, or -1 for memory
  std::vector<uint8_t> Memory;
  uint64_t Size = 0;  // bytes, a multiple of the block size
  bool ReadOnly = false;
  ~SimDiskStorage();
};

// An image file as a disk. Writes go to the file unless `read_only`. Null with `error` set on failure.
std::shared_ptr<SimDiskStorage> SimDiskOpenImage(const std::string &path, const std::string &name, bool read_only,
                                                 std::string *error);
// A zero-filled disk in memory of `size` bytes (rounded up to whole blocks).
std::shared_ptr<SimDiskStorage> SimDiskInMemory(uint64_t size, const std::string &name);
// Planned read faults: simfw::FailReadAt with the disk's name ("disk0") and a byte offset on the whole disk fails
// block I/O and disk I/O reads of the disk and of its partitions that cover that byte. SimFailNthRead fails
// reads by number instead: the `nth` read from now (1: the next) on any simulated device (blocks or files) and
// the `count` - 1 after it. Failed reads return EFI_DEVICE_ERROR unless the plan names another status.
void SimFailNthRead(uint32_t nth, uint32_t count = 1);
// Reads the devices have served (or failed) since the last SimFailNthRead, or since the process began.
uint64_t SimDeviceReadCount();
// The devices' side of both plans: true (with the status) when this read must fail.
bool SimTakeDeviceReadFault(const std::string &tag, uint64_t offset, uint64_t length, EFI_STATUS *status);

struct SimBlockDevice;
// Each protocol instance carries its owner, so a `This` pointer leads back to the device.
struct SimBlockIoInstance {
  EFI_BLOCK_IO_PROTOCOL Protocol;
  SimBlockDevice *Owner;
};
struct SimDiskIoInstance {
  EFI_DISK_IO_PROTOCOL Protocol;
  SimBlockDevice *Owner;
};

// One block device: the whole disk or a partition (a window of blocks on the same storage). Every call is in
// simfw's call log as "BlockIo.ReadBlocks" / "BlockIo.WriteBlocks" (media id, LBA, size, buffer) or
// "DiskIo.ReadDisk" / "DiskIo.WriteDisk" (media id, offset, size, buffer), with the device's name as detail.
struct SimBlockDevice {
  std::shared_ptr<SimDiskStorage> Storage;
  std::string Name;        // "disk0", "disk0p2"
  uint64_t FirstBlock = 0;  // of the window on the disk
  EFI_BLOCK_IO_MEDIA Media{};
  SimBlockIoInstance BlockIo{};
  SimDiskIoInstance DiskIo{};
  std::vector<uint8_t> DevicePath;  // ends with an end node
  EFI_HANDLE Handle = nullptr;      // once installed
};

// A device over blocks [first_block, first_block + block_count) of `storage`; `block_count` 0 means to the end.
// Media: revision 3 fields, 512-byte blocks, media id 1, present, not removable, IoAlign 4 (as a SATA controller
// asks for); `logical_partition` marks a partition's view.
std::unique_ptr<SimBlockDevice> SimBlockDeviceCreate(std::shared_ptr<SimDiskStorage> storage, const std::string &name,
                                                     uint64_t first_block, uint64_t block_count, bool logical_partition);

// Installs block I/O, disk I/O and the device path on a new handle through `bs`.
EFI_STATUS SimBlockDeviceInstall(EFI_BOOT_SERVICES *bs, SimBlockDevice *device);

// Reads or writes the device's bytes directly, bypassing the protocols, checks and the call log (for tests and
// for the partition-table reader). False when the range passes the device's end or the file I/O fails.
bool SimBlockDeviceReadBytes(const SimBlockDevice &device, uint64_t offset, void *buffer, size_t size);
bool SimBlockDeviceWriteBytes(SimBlockDevice &device, uint64_t offset, const void *buffer, size_t size);

// Device-path building for simfw's devices: a node appended to `path` (which holds no end node yet), and the end.
void SimDevicePathAppendNode(std::vector<uint8_t> *path, uint8_t type, uint8_t subtype, const void *payload,
                             size_t payload_size);
void SimDevicePathAppendEnd(std::vector<uint8_t> *path);
// PciRoot(0x0)/Pci(0x1F,0x2)/Sata(port,0xFFFF,0x0) with the end node: a disk on the platform's SATA controller.
std::vector<uint8_t> SimSataDiskDevicePath(uint16_t port);
