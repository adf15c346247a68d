// Block I/O and disk I/O over simulated disks, with the argument checks real controllers' drivers make.
#include "sim/block_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/simfw.h"

namespace {

constexpr uint32_t kMediaId = 1;
constexpr uint32_t kIoAlign = 4;

// LastBlock is the number of the last block, not a count, hence the + 1: a LastBlock of 2047 with
// 512-byte blocks gives 1048576 bytes.
uint64_t DeviceBytes(const SimBlockDevice &d) { return (d.Media.LastBlock + 1) * static_cast<uint64_t>(d.Media.BlockSize); }

bool StorageRead(const SimDiskStorage &s, uint64_t offset, void *buffer, size_t size) {
  // Subtracting from Size instead of adding offset and size keeps a huge size from wrapping past
  // the check. On a 1024-byte disk, offset 1000 leaves 24 bytes, so a size of 100 is refused.
  if (offset > s.Size || size > s.Size - offset) return false;
  if (s.Fd < 0) {
    // The size test keeps a null buffer out of memcpy, which may not be given one even for zero
    // bytes.
    if (size) std::memcpy(buffer, s.Memory.data() + offset, size);
    return true;
  }
  uint8_t *p = static_cast<uint8_t *>(buffer);
  while (size > 0) {
    // pread takes its own offset, so the devices that share this descriptor never depend on a
    // common file position. It may return fewer bytes than asked, hence the loop.
    ssize_t n = ::pread(s.Fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // a sparse or short image reads as zeros past its end
      std::memset(p, 0, size);
      return true;
    }
    p += n;
    offset += n;
    size -= n;
  }
  return true;
}

bool StorageWrite(SimDiskStorage &s, uint64_t offset, const void *buffer, size_t size) {
  if (offset > s.Size || size > s.Size - offset) return false;
  if (s.Fd < 0) {
    if (size) std::memcpy(s.Memory.data() + offset, buffer, size);
    return true;
  }
  const uint8_t *p = static_cast<const uint8_t *>(buffer);
  while (size > 0) {
    ssize_t n = ::pwrite(s.Fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Unlike in StorageRead, zero is a failure here: no progress was made, and going on could loop
    // forever.
    if (n <= 0) return false;
    p += n;
    offset += n;
    size -= n;
  }
  return true;
}

// Counted read faults across all devices.
struct CountedReadFault {
  // Reads is raised before it is compared, so the first read is number 1. Count 0 means that no
  // fault is planned.
  uint64_t Reads = 0, First = 0, Count = 0;
} gCounted;

// The common end of every read: planned faults, then the bytes.
EFI_STATUS DeviceRead(SimBlockDevice &d, uint64_t offset, uint64_t size, void *buffer) {
  EFI_STATUS status = EFI_SUCCESS;
  // Fault plans use offsets on the whole disk, so the window's start is added first: offset 0 of a
  // partition at block 2048 is checked as byte 1048576. The read itself takes the device's own
  // offset, because SimBlockDeviceReadBytes adds the start again.
  if (SimTakeDeviceReadFault(d.Storage->Name, d.FirstBlock * kSimBlockSize + offset, size, &status)) return status;
  return SimBlockDeviceReadBytes(d, offset, buffer, size) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

uint64_t Address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

SimBlockDevice *BlockOwner(EFI_BLOCK_IO_PROTOCOL *This) {
  // The cast works because Protocol is the first member of the instance, so both have the same
  // address. Protocol must stay first, and the pointer must be the one inside a SimBlockDevice,
  // not a copy of the protocol.
  return This ? reinterpret_cast<SimBlockIoInstance *>(This)->Owner : nullptr;
}
SimBlockDevice *DiskOwner(EFI_DISK_IO_PROTOCOL *This) {
  return This ? reinterpret_cast<SimDiskIoInstance *>(This)->Owner : nullptr;
}

// The checks ReadBlocks and WriteBlocks share, in the order drivers make them.
EFI_STATUS CheckBlockTransfer(const SimBlockDevice &d, UINT32 media_id, EFI_LBA lba, UINTN size, const void *buffer) {
  // A stale media id is reported before anything else, even when the other arguments are bad too.
  if (media_id != d.Media.MediaId) return EFI_MEDIA_CHANGED;
  if (!d.Media.MediaPresent) return EFI_NO_MEDIA;
  // An empty transfer succeeds here whatever its LBA or buffer, so the checks below see only real
  // transfers.
  if (size == 0) return EFI_SUCCESS;
  if (size % d.Media.BlockSize) return EFI_BAD_BUFFER_SIZE;
  if (!buffer) return EFI_INVALID_PARAMETER;
  // The first test keeps the subtraction from wrapping. With LastBlock 99 and LBA 98, two blocks
  // remain: 1024 bytes pass and 1536 are refused.
  if (lba > d.Media.LastBlock || size / d.Media.BlockSize > d.Media.LastBlock - lba + 1) return EFI_INVALID_PARAMETER;
  if (d.Media.IoAlign > 1 && reinterpret_cast<uintptr_t>(buffer) % d.Media.IoAlign) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Disk I/O works in bytes, so there is no block-size or alignment check. The range is checked even
// for an empty transfer: size 0 passes at exactly the device's end but not beyond it.
EFI_STATUS CheckDiskTransfer(const SimBlockDevice &d, UINT32 media_id, UINT64 offset, UINTN size, const void *buffer) {
  if (media_id != d.Media.MediaId) return EFI_MEDIA_CHANGED;
  if (!d.Media.MediaPresent) return EFI_NO_MEDIA;
  if (!buffer && size) return EFI_INVALID_PARAMETER;
  uint64_t end = DeviceBytes(d);
  if (offset > end || size > end - offset) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) { return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }

EFI_STATUS EFIAPI BlockRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  SimBlockDevice *d = BlockOwner(This);
  if (!d) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CheckBlockTransfer(*d, MediaId, Lba, BufferSize, Buffer);
  // An empty read stops before DeviceRead, so it uses up no planned fault and is not counted by
  // SimDeviceReadCount.
  if (status == EFI_SUCCESS && BufferSize) status = DeviceRead(*d, Lba * d->Media.BlockSize, BufferSize, Buffer);
  simfw::LogCall("BlockIo.ReadBlocks", {MediaId, Lba, BufferSize, Address(Buffer)}, status, d->Name);
  return status;
}

EFI_STATUS EFIAPI BlockWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                             const VOID *Buffer) {
  SimBlockDevice *d = BlockOwner(This);
  if (!d) return EFI_INVALID_PARAMETER;
  // Write protection is reported ahead of bad arguments, and even for an empty write, but only
  // when the media id matches. A stale id falls through to the check and gives EFI_MEDIA_CHANGED.
  EFI_STATUS status = (MediaId == d->Media.MediaId && d->Media.ReadOnly)
                          ? EFI_WRITE_PROTECTED
                          : CheckBlockTransfer(*d, MediaId, Lba, BufferSize, Buffer);
  // Writes go straight to the bytes; the read-fault plans do not touch them.
  if (status == EFI_SUCCESS && BufferSize && !SimBlockDeviceWriteBytes(*d, Lba * d->Media.BlockSize, Buffer, BufferSize))
    status = EFI_DEVICE_ERROR;
  simfw::LogCall("BlockIo.WriteBlocks", {MediaId, Lba, BufferSize, Address(Buffer)}, status, d->Name);
  return status;
}

EFI_STATUS EFIAPI BlockFlush(EFI_BLOCK_IO_PROTOCOL *This) { return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }

EFI_STATUS EFIAPI DiskRead(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID *Buffer) {
  SimBlockDevice *d = DiskOwner(This);
  if (!d) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CheckDiskTransfer(*d, MediaId, Offset, BufferSize, Buffer);
  if (status == EFI_SUCCESS && BufferSize) status = DeviceRead(*d, Offset, BufferSize, Buffer);
  simfw::LogCall("DiskIo.ReadDisk", {MediaId, Offset, BufferSize, Address(Buffer)}, status, d->Name);
  return status;
}

EFI_STATUS EFIAPI DiskWrite(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                            const VOID *Buffer) {
  SimBlockDevice *d = DiskOwner(This);
  if (!d) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = (MediaId == d->Media.MediaId && d->Media.ReadOnly)
                          ? EFI_WRITE_PROTECTED
                          : CheckDiskTransfer(*d, MediaId, Offset, BufferSize, Buffer);
  if (status == EFI_SUCCESS && BufferSize && !SimBlockDeviceWriteBytes(*d, Offset, Buffer, BufferSize))
    status = EFI_DEVICE_ERROR;
  simfw::LogCall("DiskIo.WriteDisk", {MediaId, Offset, BufferSize, Address(Buffer)}, status, d->Name);
  return status;
}

}  // namespace

SimDiskStorage::~SimDiskStorage() {
  // The storage owns its descriptor, which closes when the last device or caller sharing the
  // storage lets go. Memory disks keep Fd at -1 and have nothing to close.
  if (Fd >= 0) ::close(Fd);
}

std::shared_ptr<SimDiskStorage> SimDiskOpenImage(const std::string &path, const std::string &name, bool read_only,
                                                 std::string *error) {
  int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // The message is built before the close below, which could change errno.
    if (error) *error = "cannot open disk image " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  // With at least one whole block guaranteed, the size rounded down below cannot become zero.
  if (st.st_size < static_cast<off_t>(kSimBlockSize)) {
    if (error) *error = "disk image " + path + " is smaller than one block";
    ::close(fd);
    return nullptr;
  }
  auto disk = std::make_shared<SimDiskStorage>();
  disk->Name = name;
  // From here the storage owns the descriptor, so the error paths that close it by hand must all
  // come earlier.
  disk->Fd = fd;
  disk->Size = static_cast<uint64_t>(st.st_size) / kSimBlockSize * kSimBlockSize;  // a partial last block is unseen
  disk->ReadOnly = read_only;
  return disk;
}

std::shared_ptr<SimDiskStorage> SimDiskInMemory(uint64_t size, const std::string &name) {
  auto disk = std::make_shared<SimDiskStorage>();
  disk->Name = name;
  // Adding one byte less than a block before dividing rounds up: 513 bytes become 1024, while 512
  // stay 512. A size of 0 stays 0, and SimBlockDeviceCreate then returns null for such a disk.
  disk->Size = (size + kSimBlockSize - 1) / kSimBlockSize * kSimBlockSize;
  disk->Memory.assign(disk->Size, 0);
  return disk;
}

void SimFailNthRead(uint32_t nth, uint32_t count) {
  static bool hooked = false;
  // The reset hook is registered once per process, however many plans are made. It clears both the
  // plan and the read count.
  if (!hooked) {
    simfw::OnReset([] { gCounted = {}; });
    hooked = true;
  }
  // Setting Reads back to zero is what makes `nth` count from now.
  gCounted = {0, nth, count};
}

uint64_t SimDeviceReadCount() { return gCounted.Reads; }

bool SimTakeDeviceReadFault(const std::string &tag, uint64_t offset, uint64_t length, EFI_STATUS *status) {
  // Plans by position come first. A read they fail returns before the counter, so it does not move
  // the numbering that SimFailNthRead uses.
  if (simfw::TakeReadFault(tag, offset, length, status)) return true;
  gCounted.Reads++;
  // With First 3 and Count 2, reads 3 and 4 fail and read 5 goes through.
  if (gCounted.Count && gCounted.Reads >= gCounted.First && gCounted.Reads < gCounted.First + gCounted.Count) {
    *status = EFI_DEVICE_ERROR;
    return true;
  }
  return false;
}

std::unique_ptr<SimBlockDevice> SimBlockDeviceCreate(std::shared_ptr<SimDiskStorage> storage, const std::string &name,
                                                     uint64_t first_block, uint64_t block_count,
                                                     bool logical_partition) {
  uint64_t disk_blocks = storage ? storage->Size / kSimBlockSize : 0;
  if (!storage || first_block >= disk_blocks) return nullptr;
  // A window that would pass the disk's end is cut short, not refused: on a 100-block disk, first
  // block 90 with count 50 gives 10 blocks.
  if (block_count == 0 || block_count > disk_blocks - first_block) block_count = disk_blocks - first_block;
  auto d = std::make_unique<SimBlockDevice>();
  // `storage` is empty after the move, so the code below must go through d->Storage.
  d->Storage = std::move(storage);
  d->Name = name;
  d->FirstBlock = first_block;
  d->Media.MediaId = kMediaId;
  d->Media.RemovableMedia = 0;
  d->Media.MediaPresent = 1;
  d->Media.LogicalPartition = logical_partition ? 1 : 0;
  d->Media.ReadOnly = d->Storage->ReadOnly ? 1 : 0;
  d->Media.WriteCaching = 0;
  d->Media.BlockSize = kSimBlockSize;
  d->Media.IoAlign = kIoAlign;
  // The checks above leave block_count at 1 or more, so this cannot wrap.
  d->Media.LastBlock = block_count - 1;
  // Revision 3 fields; partitions report zeros, as firmware's partition driver does.
  d->Media.LowestAlignedLba = 0;
  d->Media.LogicalBlocksPerPhysicalBlock = logical_partition ? 0 : 1;
  d->Media.OptimalTransferLengthGranularity = 0;
  d->BlockIo.Protocol.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  // The protocol points into this same object, and so do the Owner fields below. A SimBlockDevice
  // must therefore not be copied or moved to another address; passing the unique_ptr on is fine,
  // since the object stays put.
  d->BlockIo.Protocol.Media = &d->Media;
  d->BlockIo.Protocol.Reset = BlockReset;
  d->BlockIo.Protocol.ReadBlocks = BlockRead;
  d->BlockIo.Protocol.WriteBlocks = BlockWrite;
  d->BlockIo.Protocol.FlushBlocks = BlockFlush;
  d->BlockIo.Owner = d.get();
  d->DiskIo.Protocol.Revision = EFI_DISK_IO_PROTOCOL_REVISION;
  d->DiskIo.Protocol.ReadDisk = DiskRead;
  d->DiskIo.Protocol.WriteDisk = DiskWrite;
  d->DiskIo.Owner = d.get();
  return d;
}

EFI_STATUS SimBlockDeviceInstall(EFI_BOOT_SERVICES *bs, SimBlockDevice *device) {
  // SimBlockDeviceCreate leaves DevicePath empty, so the caller must fill it in before installing.
  if (!bs || !device || device->DevicePath.empty()) return EFI_INVALID_PARAMETER;
  // The handle database keeps these pointers, so the device must outlive the installation and its
  // DevicePath must not be resized afterwards, which could move the bytes. The final null ends the
  // variable argument list.
  return bs->InstallMultipleProtocolInterfaces(&device->Handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &device->BlockIo.Protocol,
                                               &EFI_DISK_IO_PROTOCOL_GUID, &device->DiskIo.Protocol,
                                               &EFI_DEVICE_PATH_PROTOCOL_GUID, device->DevicePath.data(), nullptr);
}

bool SimBlockDeviceReadBytes(const SimBlockDevice &device, uint64_t offset, void *buffer, size_t size) {
  uint64_t end = DeviceBytes(device);
  // This check keeps a partition inside its window. StorageRead compares only with the whole disk
  // and would let a read run on into the next partition.
  if (offset > end || size > end - offset) return false;
  return StorageRead(*device.Storage, device.FirstBlock * kSimBlockSize + offset, buffer, size);
}

// Media.ReadOnly is not consulted here, only in the protocol calls. For an image opened read-only,
// the descriptor itself refuses the write and the result is false.
bool SimBlockDeviceWriteBytes(SimBlockDevice &device, uint64_t offset, const void *buffer, size_t size) {
  uint64_t end = DeviceBytes(device);
  if (offset > end || size > end - offset) return false;
  return StorageWrite(*device.Storage, device.FirstBlock * kSimBlockSize + offset, buffer, size);
}

void SimDevicePathAppendNode(std::vector<uint8_t> *path, uint8_t type, uint8_t subtype, const void *payload,
                             size_t payload_size) {
  // A node's length includes its 4-byte header and is stored low byte first: an 8-byte payload
  // gives 12, stored as 0C 00. The field has 16 bits, so a payload may have at most 65531 bytes.
  size_t length = 4 + payload_size;
  path->push_back(type);
  path->push_back(subtype);
  path->push_back(static_cast<uint8_t>(length));
  path->push_back(static_cast<uint8_t>(length >> 8));
  const uint8_t *p = static_cast<const uint8_t *>(payload);
  path->insert(path->end(), p, p + payload_size);
}

void SimDevicePathAppendEnd(std::vector<uint8_t> *path) {
  // The null payload is fine because its size is 0, so the node is just its 4-byte header.
  SimDevicePathAppendNode(path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
}

std::vector<uint8_t> SimSataDiskDevicePath(uint16_t port) {
  // The finished path has 32 bytes: 12 for the ACPI node, 6 for PCI, 10 for SATA and 4 for the end
  // node.
  std::vector<uint8_t> path;
  const uint32_t acpi[2] = {EISA_PNP_ID(0x0A03), 0};
  SimDevicePathAppendNode(&path, ACPI_DEVICE_PATH, ACPI_DP, acpi, sizeof acpi);
  const uint8_t pci[2] = {0x2, 0x1F};  // function, device
  SimDevicePathAppendNode(&path, HARDWARE_DEVICE_PATH, HW_PCI_DP, pci, sizeof pci);
  const uint16_t sata[3] = {port, 0xFFFF, 0};  // HBA port, no port multiplier, LUN 0
  SimDevicePathAppendNode(&path, MESSAGING_DEVICE_PATH, MSG_SATA_DP, sata, sizeof sata);
  SimDevicePathAppendEnd(&path);
  return path;
}

