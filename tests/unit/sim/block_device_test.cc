// Block I/O and disk I/O argument checks, partition windows and planned read faults.
#include "sim/block_device.h"

#include "sim/simfw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Fills each of the 64 blocks with its own block number, so one byte read back tells which disk
// block it came from. The numbers stay below 256 and don't wrap.
struct Disk {
  std::shared_ptr<SimDiskStorage> storage = SimDiskInMemory(64 * kSimBlockSize, "disk0");
  Disk() {
    for (uint64_t i = 0; i < storage->Size; i++) storage->Memory[i] = static_cast<uint8_t>(i / kSimBlockSize);
  }
};

// Shared by the tests and not cleared between them, so a content check must follow its own
// transfer. The 16 spare bytes leave room for a full block at gBuffer + 2, and the alignment makes
// that offset the sole cause of misalignment.
alignas(16) uint8_t gBuffer[8 * kSimBlockSize + 16];

TEST(BlockDevice, ReadBlocksChecksItsArguments) {
  Disk disk;
  // A start and count of zero give a window over the whole disk, here with last block 63.
  auto d = SimBlockDeviceCreate(disk.storage, "disk0", 0, 0, false);
  ASSERT_TRUE(d);
  EFI_BLOCK_IO_PROTOCOL *io = &d->BlockIo.Protocol;
  EXPECT_EQ(io->Revision, EFI_BLOCK_IO_PROTOCOL_REVISION3);
  EXPECT_EQ(io->Media->LastBlock, 63u);
  EXPECT_FALSE(io->Media->LogicalPartition);
  // Media ID 1 is the current one. The ~0ull row catches a range check that adds first, since the
  // last LBA plus one block wraps to 0. The row at LBA 70 with size 0 succeeds, so an empty
  // transfer isn't held to the range rule.
  struct Row {
    UINT32 media;
    EFI_LBA lba;
    UINTN size;
    void *buffer;
    EFI_STATUS expected;
  } rows[] = {
      {1, 0, 2 * kSimBlockSize, gBuffer, EFI_SUCCESS},
      {1, 62, 2 * kSimBlockSize, gBuffer, EFI_SUCCESS},        // ends on the last block
      {1, 63, 2 * kSimBlockSize, gBuffer, EFI_INVALID_PARAMETER},  // one block past the end
      {1, 64, kSimBlockSize, gBuffer, EFI_INVALID_PARAMETER},
      {1, ~0ull, kSimBlockSize, gBuffer, EFI_INVALID_PARAMETER},
      {1, 0, 100, gBuffer, EFI_BAD_BUFFER_SIZE},
      {1, 0, kSimBlockSize, gBuffer + 2, EFI_INVALID_PARAMETER},  // IoAlign 4
      {1, 0, kSimBlockSize, nullptr, EFI_INVALID_PARAMETER},
      {1, 70, 0, gBuffer, EFI_SUCCESS},  // nothing to transfer
      {2, 0, kSimBlockSize, gBuffer, EFI_MEDIA_CHANGED},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "lba " << r.lba << " size " << r.size);
    EXPECT_EQ(io->ReadBlocks(io, r.media, r.lba, r.size, r.buffer), r.expected);
  }
  // The loop compared statuses only. This read checks the data: two blocks arrive in order, 62 and
  // then 63.
  ASSERT_EQ(io->ReadBlocks(io, 1, 62, 2 * kSimBlockSize, gBuffer), EFI_SUCCESS);
  EXPECT_EQ(gBuffer[0], 62);
  EXPECT_EQ(gBuffer[kSimBlockSize], 63);
  EXPECT_EQ(io->ReadBlocks(nullptr, 1, 0, kSimBlockSize, gBuffer), EFI_INVALID_PARAMETER);
}

TEST(BlockDevice, PartitionWindowOffsetsAndBoundsEveryTransfer) {
  Disk disk;
  // The window covers disk blocks 10 to 13. Block numbers are relative to it, so LBA 3 reads disk
  // block 10 + 3 = 13.
  auto part = SimBlockDeviceCreate(disk.storage, "disk0p1", 10, 4, true);
  ASSERT_TRUE(part);
  EXPECT_TRUE(part->Media.LogicalPartition);
  EXPECT_EQ(part->Media.LastBlock, 3u);
  EFI_BLOCK_IO_PROTOCOL *io = &part->BlockIo.Protocol;
  EFI_DISK_IO_PROTOCOL *disk_io = &part->DiskIo.Protocol;
  ASSERT_EQ(io->ReadBlocks(io, 1, 3, kSimBlockSize, gBuffer), EFI_SUCCESS);
  EXPECT_EQ(gBuffer[0], 13);
  // The second block would be disk block 14, which exists on the 64-block disk. The refusal
  // therefore comes from the window's bound, not the disk's.
  EXPECT_EQ(io->ReadBlocks(io, 1, 3, 2 * kSimBlockSize, gBuffer), EFI_INVALID_PARAMETER);

  // Disk I/O takes any byte range and any buffer alignment inside the window.
  uint8_t bytes[3];
  // Starts on the last byte of window block 0 and crosses into block 1, so the bytes come from
  // disk blocks 10 and 11.
  ASSERT_EQ(disk_io->ReadDisk(disk_io, 1, kSimBlockSize - 1, 3, bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(bytes[1], 11);
  // Two bytes are left in the window and three are asked for.
  EXPECT_EQ(disk_io->ReadDisk(disk_io, 1, 4 * kSimBlockSize - 2, 3, bytes), EFI_INVALID_PARAMETER);
  // Offset plus size wraps round to 2 here, so a bound check on the plain sum would let it
  // through.
  EXPECT_EQ(disk_io->ReadDisk(disk_io, 1, ~0ull, 3, bytes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(disk_io->ReadDisk(disk_io, 7, 0, 3, bytes), EFI_MEDIA_CHANGED);

  // Writes land in the window and nowhere else.
  std::memset(gBuffer, 0xAB, kSimBlockSize);
  ASSERT_EQ(io->WriteBlocks(io, 1, 0, kSimBlockSize, gBuffer), EFI_SUCCESS);
  // Window block 0 is disk block 10. The last byte of block 9 and the first of block 11 must keep
  // their fill values.
  EXPECT_EQ(disk.storage->Memory[10 * kSimBlockSize], 0xAB);
  EXPECT_EQ(disk.storage->Memory[9 * kSimBlockSize + kSimBlockSize - 1], 9);
  EXPECT_EQ(disk.storage->Memory[11 * kSimBlockSize], 11);
  const uint8_t two[2] = {1, 2};
  // The last two bytes of the window end at disk offset 14 * kSimBlockSize - 1, which must hold
  // the second byte, 2.
  ASSERT_EQ(disk_io->WriteDisk(disk_io, 1, 4 * kSimBlockSize - 2, 2, two), EFI_SUCCESS);
  EXPECT_EQ(disk.storage->Memory[14 * kSimBlockSize - 1], 2);
  EXPECT_EQ(disk_io->WriteDisk(disk_io, 1, 4 * kSimBlockSize - 1, 2, two), EFI_INVALID_PARAMETER);
}

TEST(BlockDevice, ReadOnlyMediaRefusesWrites) {
  Disk disk;
  // Set on the shared storage before the device is created, and both protocols must honour it.
  disk.storage->ReadOnly = true;
  auto d = SimBlockDeviceCreate(disk.storage, "disk0", 0, 0, false);
  EXPECT_EQ(d->BlockIo.Protocol.WriteBlocks(&d->BlockIo.Protocol, 1, 0, kSimBlockSize, gBuffer), EFI_WRITE_PROTECTED);
  EXPECT_EQ(d->DiskIo.Protocol.WriteDisk(&d->DiskIo.Protocol, 1, 0, 1, gBuffer), EFI_WRITE_PROTECTED);
}

TEST(BlockDevice, ReadFaultHitsOnlyTransfersCoveringItsOffset) {
  // The call counts below are exact, so the log must hold nothing from earlier tests.
  simfw::Reset();
  Disk disk;
  auto whole = SimBlockDeviceCreate(disk.storage, "disk0", 0, 0, false);
  // Starts at disk block 8, so the fault's byte in disk block 9 falls in partition block 1.
  auto part = SimBlockDeviceCreate(disk.storage, "disk0p1", 8, 8, true);
  // The disk's name and a byte on the whole disk: the second block of the partition, twice.
  simfw::FailReadAt("disk0", 9 * kSimBlockSize + 5, EFI_DEVICE_ERROR, 2);
  EFI_BLOCK_IO_PROTOCOL *io = &part->BlockIo.Protocol;
  // Partition blocks 0 and 2 are disk blocks 8 and 10, on either side of the fault, and reading
  // them must not use it up. The two-block read then covers block 9 and takes the first of the two
  // failures; the one-byte disk read takes the second.
  EXPECT_EQ(io->ReadBlocks(io, 1, 0, kSimBlockSize, gBuffer), EFI_SUCCESS);
  EXPECT_EQ(io->ReadBlocks(io, 1, 2, kSimBlockSize, gBuffer), EFI_SUCCESS);
  EXPECT_EQ(io->ReadBlocks(io, 1, 0, 2 * kSimBlockSize, gBuffer), EFI_DEVICE_ERROR);
  uint8_t byte;
  EXPECT_EQ(whole->DiskIo.Protocol.ReadDisk(&whole->DiskIo.Protocol, 1, 9 * kSimBlockSize + 5, 1, &byte),
            EFI_DEVICE_ERROR);
  // Used up: the same read succeeds now.
  EXPECT_EQ(io->ReadBlocks(io, 1, 0, 2 * kSimBlockSize, gBuffer), EFI_SUCCESS);

  // Every read is in the call log with its device, block and size, failed ones with their status.
  std::vector<simfw::CallRecord> reads = simfw::CallsTo("BlockIo.ReadBlocks");
  // Four block reads so far: blocks 0 and 2, the failed pair and the repeated pair. Index 2 is the
  // failed one. The disk read is logged under its own name.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[2].detail, "disk0p1");
  EXPECT_EQ(reads[2].args[1], 0u);
  EXPECT_EQ(reads[2].args[2], 2 * kSimBlockSize);
  EXPECT_EQ(reads[2].status, EFI_DEVICE_ERROR);
  EXPECT_EQ(simfw::CallsTo("DiskIo.ReadDisk").size(), 1u);

  // Faults by number count reads on every device.
  SimFailNthRead(2, 2);
  // Counting starts at this read: the first succeeds, the second and third fail although they go
  // to different devices, and the fourth succeeds.
  EXPECT_EQ(io->ReadBlocks(io, 1, 0, kSimBlockSize, gBuffer), EFI_SUCCESS);
  EXPECT_EQ(whole->DiskIo.Protocol.ReadDisk(&whole->DiskIo.Protocol, 1, 0, 1, &byte), EFI_DEVICE_ERROR);
  EXPECT_EQ(io->ReadBlocks(io, 1, 0, kSimBlockSize, gBuffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(io->ReadBlocks(io, 1, 0, kSimBlockSize, gBuffer), EFI_SUCCESS);
}

TEST(BlockDevice, SataDiskPathNamesPortAndController) {
  std::vector<uint8_t> path = SimSataDiskDevicePath(3);
  const std::vector<uint8_t> expected = {
      0x02, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,  // Acpi(PNP0A03,0)
      0x01, 0x01, 6, 0, 0x02, 0x1F,                             // Pci(0x1F,0x2)
      0x03, 0x12, 10, 0, 3, 0, 0xFF, 0xFF, 0, 0,                // Sata(3,0xFFFF,0)
      0x7F, 0xFF, 4, 0};
  // Comparing whole vectors also catches extra or missing bytes. The nodes add up to 12 + 6 + 10 +
  // 4 = 32.
  EXPECT_EQ(path, expected);
}

}  // namespace
