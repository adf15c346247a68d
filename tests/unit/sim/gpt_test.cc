// Partition tables written by sgdisk, read the way firmware reads them.
#include "sim/gpt.h"

#include "sim/simfw.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Returns the command's standard output. The exit status is dropped and a failed start gives an
// empty string, so callers must judge by the text.
std::string Capture(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The unique GUID sgdisk gave partition `n`.
std::string UniqueGuidOf(const std::string &image, int n) {
  std::string info = Capture("sgdisk -i " + std::to_string(n) + " " + image);
  const std::string key = "Partition unique GUID: ";
  size_t at = info.find(key);
  // A GUID in text form is 36 characters. The empty string for a missing key can't equal a
  // formatted GUID, so the comparison fails rather than passing by accident.
  return at == std::string::npos ? "" : info.substr(at + key.size(), 36);
}

class GptTest : public testing::Test {
 protected:
  void SetUp() override {
    image_ = testing::TempDir() + "gpt_test_" + std::to_string(::getpid()) + ".img";
    // 16 MiB: partition 1 at 1 MiB for 1 MiB, 3 at 4 MiB for 2 MiB; entry 2 left unused.
    ASSERT_EQ(std::system(("rm -f " + image_ + " && truncate -s 16M " + image_ +
                           " && sgdisk -n 1:2048:+1M -c 1:EFI -t 1:ef00 -n 3:8192:+2M -c '3:Velmar HD' -t 3:af00 " +
                           image_ + " >/dev/null")
                              .c_str()),
              0);
    // Has to follow sgdisk, because it opens the image file that the command creates.
    Open();
  }
  void TearDown() override { std::remove(image_.c_str()); }
  void Open() {
    std::string error;
    storage_ = SimDiskOpenImage(image_, "disk0", false, &error);
    ASSERT_TRUE(storage_) << error;
    disk_ = SimBlockDeviceCreate(storage_, "disk0", 0, 0, false);
    // Assigned by hand, and needed before partitions are created: their paths begin with this one.
    disk_->DevicePath = SimSataDiskDevicePath(0);
  }
  // Flips the masked bits of one byte through the block device. XOR undoes itself, so a second
  // call with the same arguments restores the byte.
  void Poke(uint64_t offset, uint8_t xor_mask) {
    uint8_t b;
    ASSERT_TRUE(SimBlockDeviceReadBytes(*disk_, offset, &b, 1));
    b ^= xor_mask;
    ASSERT_TRUE(SimBlockDeviceWriteBytes(*disk_, offset, &b, 1));
  }
  std::string image_;
  std::shared_ptr<SimDiskStorage> storage_;
  std::unique_ptr<SimBlockDevice> disk_;
};

TEST_F(GptTest, PartitionsGetWindowsAndHardDrivePaths) {
  GptTable table;
  std::vector<std::unique_ptr<SimBlockDevice>> children;
  ASSERT_EQ(GptCreatePartitions(nullptr, *disk_, &table, &children), EFI_SUCCESS);
  EXPECT_FALSE(table.FromBackup);
  ASSERT_EQ(children.size(), 2u);
  // The unused entry 2 is skipped, not kept as a gap, so index 1 holds partition number 3. Index
  // and number must not be mixed up.
  ASSERT_EQ(table.Partitions[1].Number, 3u);
  EXPECT_EQ(table.Partitions[1].Name, u"Velmar HD");
  EXPECT_EQ(simfw::GuidText(table.Partitions[0].TypeGuid), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");

  const SimBlockDevice &p3 = *children[1];
  EXPECT_EQ(p3.Name, "disk0p3");
  EXPECT_EQ(p3.FirstBlock, 8192u);
  // 2 MiB is 4096 blocks of 512 bytes, and the last block is counted from the partition's own
  // start.
  EXPECT_EQ(p3.Media.LastBlock, 4095u);
  EXPECT_TRUE(p3.Media.LogicalPartition);

  // Disk path, then HD(3, GPT, unique GUID, 8192, 4096), then the end node.
  const std::vector<uint8_t> &path = p3.DevicePath;
  // The disk's 4-byte end node is dropped, then a 42-byte hard drive node and a new end node are
  // added. With the 32-byte SATA path that makes 32 - 4 + 42 + 4 = 74.
  ASSERT_EQ(path.size(), disk_->DevicePath.size() - 4 + 42 + 4);
  EXPECT_TRUE(std::equal(disk_->DevicePath.begin(), disk_->DevicePath.end() - 4, path.begin()));
  const uint8_t *hd = path.data() + disk_->DevicePath.size() - 4;
  HARDDRIVE_DEVICE_PATH node;
  // Copied out because the node sits at an arbitrary byte offset in the vector. The signature is
  // copied below for the same reason.
  std::memcpy(&node, hd, sizeof node);
  EXPECT_EQ(node.Header.Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(node.Header.SubType, MEDIA_HARDDRIVE_DP);
  EXPECT_EQ(DevicePathNodeLength(&node.Header), 42);
  EXPECT_EQ(node.PartitionNumber, 3u);
  EXPECT_EQ(node.PartitionStart, 8192u);
  EXPECT_EQ(node.PartitionSize, 4096u);
  // Type 2 marks a GPT disk, and signature type 2 says the signature is a GUID.
  EXPECT_EQ(node.MBRType, 2);
  EXPECT_EQ(node.SignatureType, 2);
  EFI_GUID signature;
  std::memcpy(&signature, node.Signature, 16);
  // The expected value is sgdisk's own report, so it doesn't depend on the reader under test.
  EXPECT_EQ(simfw::GuidText(signature), UniqueGuidOf(image_, 3));
  EXPECT_EQ(path[path.size() - 4], 0x7F);

  // The child's block 0 is the partition's first block on the disk.
  uint8_t marker[4] = {'V', 'L', 'M', 'R'};
  // Written through the whole disk at 8192 * 512, the 4 MiB mark, and read back through the
  // partition as block 0.
  ASSERT_TRUE(SimBlockDeviceWriteBytes(*disk_, 8192ull * 512, marker, 4));
  alignas(8) uint8_t block[512];
  ASSERT_EQ(p3.BlockIo.Protocol.ReadBlocks(const_cast<EFI_BLOCK_IO_PROTOCOL *>(&p3.BlockIo.Protocol), 1, 0, 512, block),
            EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(block, marker, 4), 0);
}

// Damage to the primary copy falls back to the backup; damage to both, or no protective MBR, means no table.
TEST_F(GptTest, DamagedTablesAsFirmwareJudgesThem) {
  // The backup header occupies the disk's last block.
  const uint64_t last = disk_->Media.LastBlock * 512;
  // Each offset gets one flipped bit. Byte 20 of the entry array lies inside the first entry's
  // unique GUID, so the damage shows only through the array's checksum. At 446 + 4 the protective
  // type 0xEE becomes 0xEF.
  struct Row {
    const char *what;
    std::vector<uint64_t> offsets;
    bool valid, backup;
  } rows[] = {
      {"primary header CRC", {512 + 16}, true, true},
      {"backup header only", {last + 16}, true, false},
      {"primary entry array", {2 * 512 + 20}, true, true},
      {"both headers", {512 + 8, last + 8}, false, false},
      {"MBR signature", {510}, false, false},
      {"protective type", {446 + 4}, false, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    for (uint64_t o : r.offsets) Poke(o, 0x01);
    GptTable table;
    std::string why;
    EXPECT_EQ(GptRead(*disk_, &table, &why), r.valid) << why;
    EXPECT_EQ(table.FromBackup, r.backup);
    EXPECT_EQ(table.Partitions.size(), r.valid ? 2u : 0u);
    std::vector<std::unique_ptr<SimBlockDevice>> children;
    // A disk without a valid table isn't an error here: the call succeeds and creates no children.
    EXPECT_EQ(GptCreatePartitions(nullptr, *disk_, &table, &children), EFI_SUCCESS);
    EXPECT_EQ(children.size(), r.valid ? 2u : 0u);
    for (uint64_t o : r.offsets) Poke(o, 0x01);  // restore
  }
}

TEST(GuidText, RoundTripsAndRejectsMalformedText) {
  EFI_GUID g;
  // Lower-case digits are accepted, while GuidText writes upper case, so the round trip keeps the
  // value and not the spelling.
  ASSERT_TRUE(ParseGuidText("8be4df61-93ca-11d2-aa0d-00e098032b8c", &g));
  EXPECT_TRUE(EfiGuidEqual(g, EFI_GLOBAL_VARIABLE));
  EXPECT_EQ(simfw::GuidText(g), "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  // One digit short, a wrong separator, a character that isn't hexadecimal, and empty text.
  for (const char *bad : {"8be4df61-93ca-11d2-aa0d-00e098032b8", "8be4df61x93ca-11d2-aa0d-00e098032b8c",
                          "8be4df61-93ca-11d2-aa0d-00e098032b8g", ""})
    EXPECT_FALSE(ParseGuidText(bad, &g)) << bad;
}

}  // namespace
