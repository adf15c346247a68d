// The volume's identity: the GUID of a GPT partition made by sgdisk, and the UUID of an HFS+ header written
// here, checked against Python's uuid and hashlib.
#include "boot/volume_uuid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/firmware_services.h"
#include "unit/boot/volume_test_support.h"

namespace {

// Checks the two sources of a volume's UUID text: GetPartitionUuid reads it from a device path,
// and GetHfsVolumeUuid derives it from the header on the disk. The disks are simulated block
// devices, one backed by an image that sgdisk partitions and the others in memory with headers
// written byte by byte. The expected HFS+ text comes from a Python child process, so the hashing
// is compared with an independent result. The tests therefore need truncate, sgdisk and python3 on
// the host.
std::string Hex(const uint8_t *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return out;
}

// The version-3 UUID of the volume identifier as Python's uuid module builds it from hashlib's MD5.
std::string PythonHfsUuid(const uint8_t identifier[8]) {
  // The hash covers 24 bytes, the 16-byte namespace and then the identifier. Passing version=3
  // makes the uuid module put the version and variant bits over the digest.
  std::string command = "/usr/bin/python3 -c 'import hashlib, uuid; print(str(uuid.UUID(bytes=hashlib.md5("
                        "bytes.fromhex(\"" + Hex(kHfsUuidNamespace, 16) + Hex(identifier, 8) +
                        "\")).digest(), version=3)).upper())'";
  char line[64] = {};
  FILE *p = popen(command.c_str(), "r");
  if (p && !fgets(line, sizeof line, p)) line[0] = 0;
  if (p) pclose(p);
  // Keeps the 36 characters of the UUID and drops the newline. If Python printed nothing the
  // result is empty, which the caller's size check catches.
  return std::string(line, strnlen(line, 36));
}

// HFS and HFS+ store numbers high byte first, whatever the host's order. The caller must leave
// room for both bytes.
void PutBig16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void PutBig32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  PutBig16(b, at, uint16_t(v >> 16));
  PutBig16(b, at + 2, uint16_t(v));
}

class VolumeUuidTest : public BootVolumeTest {
 protected:
  EFI_HANDLE Install(std::unique_ptr<SimBlockDevice> device) {
    EXPECT_EQ(SimBlockDeviceInstall(gFirmware.BootServices, device.get()), EFI_SUCCESS);
    devices_.push_back(std::move(device));
    return devices_.back()->Handle;
  }
  std::vector<std::unique_ptr<SimBlockDevice>> devices_;
};

TEST_F(VolumeUuidTest, APartitionIsNamedByItsGptGuid) {
  const std::string image = Path("disk.img");
  ASSERT_EQ(std::system(("truncate -s 16M " + image + " && sgdisk -n 1:2048:+1M -t 1:ef00 -n 2:4096:+4M -u " +
                         "2:3f2504e0-4f89-11d3-9a0c-0305e82c3301 " + image + " >/dev/null")
                            .c_str()),
            0);
  std::string error;
  auto storage = SimDiskOpenImage(image, "disk0", true, &error);
  ASSERT_TRUE(storage) << error;
  auto disk = SimBlockDeviceCreate(storage, "disk0", 0, 0, false);
  disk->DevicePath = SimSataDiskDevicePath(0);
  const SimBlockDevice &disk_ref = *disk;
  EFI_HANDLE whole = Install(std::move(disk));
  GptTable table;
  std::vector<std::unique_ptr<SimBlockDevice>> partitions;
  ASSERT_EQ(GptCreatePartitions(gFirmware.BootServices, disk_ref, &table, &partitions), EFI_SUCCESS);
  ASSERT_EQ(partitions.size(), 2u);

  // A partition of a disk with an MBR: its hard-drive node carries a 32-bit signature.
  std::vector<uint8_t> mbr_path = SimSataDiskDevicePath(1);
  mbr_path.resize(mbr_path.size() - 4);
  uint8_t hd[38] = {1};
  hd[36] = MBR_TYPE_PCAT;
  hd[37] = SIGNATURE_TYPE_MBR;
  SimDevicePathAppendNode(&mbr_path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, hd, sizeof hd);
  SimDevicePathAppendEnd(&mbr_path);
  EFI_HANDLE mbr = nullptr, no_path = nullptr;
  ASSERT_EQ(gFirmware.BootServices->InstallProtocolInterface(&mbr, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                         mbr_path.data()),
            EFI_SUCCESS);
  ASSERT_EQ(gFirmware.BootServices->InstallProtocolInterface(&no_path, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                             EFI_NATIVE_INTERFACE, &partitions[0]->BlockIo.Protocol),
            EFI_SUCCESS);

  struct Row {
    const char *what;
    EFI_HANDLE device;
    EFI_STATUS status;
    const char *text;
  } rows[] = {
      {"GPT partition", partitions[1]->Handle, EFI_SUCCESS, "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
      {"whole disk", whole, EFI_UNSUPPORTED, nullptr},
      {"MBR partition", mbr, EFI_UNSUPPORTED, nullptr},
      {"no device path", no_path, EFI_UNSUPPORTED, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    CHAR8 text[kVolumeUuidTextSize] = {};
    EXPECT_EQ(GetPartitionUuid(r.device, text), r.status);
    if (r.text) EXPECT_STREQ(text, r.text);
  }
}

TEST_F(VolumeUuidTest, AnHfsPlusVolumeIsNamedByAUuidFromItsIdentifier) {
  const uint8_t identifier[8] = {0x1C, 0x9A, 0x03, 0x77, 0xE0, 0x41, 0x5B, 0xD2};
  const std::string expected = PythonHfsUuid(identifier);
  ASSERT_EQ(expected.size(), 36u) << "python3 did not answer";
  constexpr uint64_t kEmbedded = 3 * 4096 + 16 * 512;  // start block 3 of 4 KiB blocks after 16 sectors

  // Headers as the volume's first 512 bytes at 1024, and for a wrapper the embedded volume's.
  auto hfs_plus = [&](uint16_t signature) {
    // The identifier sits at 104, the last 8 of the 32 Finder-info bytes that begin at offset 80.
    std::vector<uint8_t> h(512, 0);
    PutBig16(h, 0, signature);
    std::memcpy(h.data() + 104, identifier, 8);
    return h;
  };
  // An HFS header that points at an embedded volume: block size at 20, first block's sector at 28,
  // embedded signature at 124 and start block at 126. The embedded volume begins at 16 * 512 + 3 *
  // 4096 = 20480, and its header 1024 bytes further on, at 21504.
  auto wrapper = [&](uint16_t embedded_signature) {
    std::vector<uint8_t> w(512, 0);
    PutBig16(w, 0, 0x4244);
    PutBig32(w, 20, 4096);
    PutBig16(w, 28, 16);
    PutBig16(w, 124, embedded_signature);
    PutBig16(w, 126, 3);
    return w;
  };
  // The two failing wrappers each break one half. The first has a good header in place but names
  // plain HFS, and the second names HFS+ but holds zeros there. The last row carries a valid
  // identifier, so only its signature can be the reason for the refusal.
  struct Row {
    const char *what;
    std::vector<uint8_t> header, embedded;
    EFI_STATUS status;
  } rows[] = {
      {"HFS+", hfs_plus(0x482B), {}, EFI_SUCCESS},
      {"HFSX", hfs_plus(0x4858), {}, EFI_SUCCESS},
      {"HFS+ in a wrapper", wrapper(0x482B), hfs_plus(0x482B), EFI_SUCCESS},
      {"a wrapper of plain HFS", wrapper(0x4244), hfs_plus(0x482B), EFI_UNSUPPORTED},
      {"a wrapper of nothing", wrapper(0x482B), std::vector<uint8_t>(512, 0), EFI_UNSUPPORTED},
      {"something else", hfs_plus(0x4C57), {}, EFI_UNSUPPORTED},
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string name = "disk" + std::to_string(++n);
    auto device = SimBlockDeviceCreate(SimDiskInMemory(1 << 20, name), name + "p1", 0, 0, true);
    device->DevicePath = SimSataDiskDevicePath(uint16_t(n));
    ASSERT_TRUE(SimBlockDeviceWriteBytes(*device, 1024, r.header.data(), r.header.size()));
    if (!r.embedded.empty()) ASSERT_TRUE(SimBlockDeviceWriteBytes(*device, kEmbedded + 1024, r.embedded.data(), 512));
    EFI_HANDLE handle = Install(std::move(device));
    CHAR8 text[kVolumeUuidTextSize] = {};
    EXPECT_EQ(GetHfsVolumeUuid(handle, text), r.status);
    if (r.status == EFI_SUCCESS) EXPECT_EQ(std::string(text), expected);
    // One row is enough for the read error. The same handle has just succeeded, and the failure
    // must come back as a device error, not as an unsupported volume.
    if (r.status == EFI_SUCCESS && n == 1) {
      simfw::FailReadAt(name, 1024);
      EXPECT_EQ(GetHfsVolumeUuid(handle, text), EFI_DEVICE_ERROR);
    }
  }
}

}  // namespace
