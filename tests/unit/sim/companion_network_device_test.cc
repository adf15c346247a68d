// The companion's network device, built for the host and served over a simfw volume in place of the ESP.
#include "companion/network_device.cc"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boot/options.h"
#include "platform/netboot_info.h"
#include "sim/host_directory_fs.h"
#include "sim/simfw.h"

namespace {

namespace fs = std::filesystem;

// A device path: the device's own nodes, then one file-path node per piece, then the end node.
std::vector<uint8_t> PathOf(const std::vector<std::u16string> &pieces, bool with_device = true) {
  std::vector<uint8_t> path;
  if (with_device) path = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 0x19};
  for (const std::u16string &piece : pieces) {
    // Four header bytes plus two per UTF-16 unit, counting the terminator: "file" gives 4 + 2 * 5
    // = 14. The length is stored low byte first.
    const size_t length = 4 + 2 * (piece.size() + 1);
    path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, uint8_t(length), uint8_t(length >> 8)});
    for (char16_t c : piece) path.insert(path.end(), {uint8_t(c), uint8_t(c >> 8)});
    path.insert(path.end(), {0, 0});
  }
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}
// A view into the vector, not a copy, so the vector must outlive the pointer and must not be
// resized while it is in use.
EFI_DEVICE_PATH_PROTOCOL *Dp(std::vector<uint8_t> &bytes) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data()); }

TEST(CompanionNetworkDevice, RequestNamesComeFromTheFilePathNodesAndStayInsideTheRoot) {
  // The rows set the naming rules: pieces are joined with one backslash, leading and doubled
  // separators and "." vanish, and "/" counts as a separator. A "..", an empty result or a name
  // one unit over the limit is refused.
  struct Row {
    std::vector<std::u16string> pieces;
    const char16_t *name;  // null: refused
  } rows[] = {
      {{u"\\x86_64\\kernelcache"}, u"x86_64\\kernelcache"},
      {{u"\\dir", u"file"}, u"dir\\file"},
      {{u"\\", u"\\quarn.efi"}, u"quarn.efi"},
      {{u"a/./b//c"}, u"a\\b\\c"},
      {{u"..\\secret"}, nullptr},
      {{u"a\\..\\..\\b"}, nullptr},
      {{u"\\"}, nullptr},
      {{}, nullptr},
      {{std::u16string(kNetworkMaxNameUnits + 1, u'x')}, nullptr},
  };
  for (const Row &r : rows) {
    std::vector<uint8_t> path = PathOf(r.pieces);
    // One unit more than the longest name, to hold the terminator.
    CHAR16 name[kNetworkMaxNameUnits + 1] = {};
    const bool ok = NetworkRequestName(Dp(path), name);
    EXPECT_EQ(ok, r.name != nullptr) << r.pieces.size();
    // r.name is tested as well because the EXPECT above doesn't stop the test, and a string can't
    // be built from null.
    if (ok && r.name) EXPECT_EQ(std::u16string(name), r.name);
  }
  // A node shorter than its header ends the walk.
  std::vector<uint8_t> broken = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0};
  CHAR16 name[kNetworkMaxNameUnits + 1];
  // The node claims 2 bytes, less than its own 4-byte header, and no end node follows. The walk
  // has to stop on the length or it would run off the vector.
  EXPECT_FALSE(NetworkRequestName(Dp(broken), name));
}

class CompanionNetworkDeviceTest : public testing::Test {
 protected:
  // Writes the served tree first, then mounts it as a volume, then installs the device on the
  // handle that mounting returned. The files are in place whether the device reads them at
  // installation or on request.
  void SetUp() override {
    simfw::Reset();
    // The process ID keeps parallel runs apart. Clearing the directory first removes what an
    // earlier run with the same ID may have left.
    dir_ = testing::TempDir() + "companion_net_" + std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/EFI/velmar/net/x86_64/sub");
    std::ofstream(dir_ + "/EFI/velmar/net/x86_64/kernelcache") << "kernel bytes";
    std::ofstream(dir_ + "/EFI/velmar/net/dhcp-response.bin") << "DHCP";
    // One byte over the reply limit, for the test that expects this reply to be refused.
    std::ofstream(dir_ + "/EFI/velmar/net/bsdp-response.bin") << std::string(kNetBootReplyMaxSize + 1, 'B');
    // Sits one level above the served root, so "..\outside" names a file that exists. Its request
    // must fail because of the path, not because the file is missing.
    std::ofstream(dir_ + "/EFI/velmar/outside") << "not served";
    std::string error;
    volume_ = HostDirectoryFsCreate(dir_, "esp", &error);
    ASSERT_TRUE(volume_) << error;
    ASSERT_EQ(HostDirectoryFsInstall(simfw::BootServices(), volume_.get(), &esp_), EFI_SUCCESS);
    ASSERT_EQ(InstallNetworkDevice(simfw::SystemTable(), esp_, &device_), EFI_SUCCESS);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Takes the path by value: Dp needs a mutable vector, and the copy lives until the call returns.
  // That also lets callers pass a temporary.
  EFI_STATUS Load(std::vector<uint8_t> path, UINTN *size, void *buffer) {
    return device_.LoadFile.LoadFile(&device_.LoadFile, Dp(path), false, size, buffer);
  }

  std::string dir_;
  // Owns the volume behind esp_, so it has to stay alive while the device serves requests.
  std::unique_ptr<HostDirectoryVolume> volume_;
  EFI_HANDLE esp_ = nullptr;
  NetworkDevice device_;
};

TEST_F(CompanionNetworkDeviceTest, ServesFilesBySizeQueryThenRead) {
  const std::vector<uint8_t> path = PathOf({u"x86_64\\kernelcache"});
  UINTN size = 0;
  // With no buffer the call reports the needed size, the 12 bytes of "kernel bytes".
  EXPECT_EQ(Load(path, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);
  char buffer[32] = {};
  // Size is both input and output: 5 goes in as the capacity and 12 comes back as the need.
  size = 5;
  EXPECT_EQ(Load(path, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(buffer[0], 0) << "a short buffer is left alone";
  // Has to be set again, as the failed call left 12 in it. After success it holds the bytes read,
  // which bounds the string built from the unterminated buffer.
  size = sizeof buffer;
  ASSERT_EQ(Load(path, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, size), "kernel bytes");
}

TEST_F(CompanionNetworkDeviceTest, RefusesWhatIsNotAServedFile) {
  // An absent file, a directory, a path that climbs out of the root and a path with no file name
  // all give the same status.
  const std::vector<std::u16string> missing[] = {{u"nothing"}, {u"x86_64\\sub"}, {u"..\\outside"}, {}};
  for (const auto &pieces : missing) {
    UINTN size = 0;
    EXPECT_EQ(Load(PathOf(pieces), &size, nullptr), EFI_NOT_FOUND) << pieces.size();
  }
  UINTN size = 0;
  // A null path counts as a file not found, while a null size pointer below is a bad argument.
  EXPECT_EQ(device_.LoadFile.LoadFile(&device_.LoadFile, nullptr, false, &size, nullptr), EFI_NOT_FOUND);
  std::vector<uint8_t> path = PathOf({u"x86_64\\kernelcache"});
  EXPECT_EQ(device_.LoadFile.LoadFile(&device_.LoadFile, Dp(path), false, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CompanionNetworkDeviceTest, LooksLikeANetworkControllerAndKeepsItsReplies) {
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  // Fetches the path through the handle, as a loader would, so this also checks that the protocol
  // was installed there.
  ASSERT_EQ(simfw::BootServices()->HandleProtocol(device_.Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                  reinterpret_cast<void **>(&path)),
            EFI_SUCCESS);
  EXPECT_TRUE(IsNetworkBootPath(path));
  ORVEL_NETBOOT_INFO_PROTOCOL *info = nullptr;
  ASSERT_EQ(simfw::BootServices()->HandleProtocol(device_.Handle, &gOrvelNetBootInfoProtocolGuid,
                                                  reinterpret_cast<void **>(&info)),
            EFI_SUCCESS);
  char reply[kNetBootReplyMaxSize] = {};
  UINTN size = sizeof reply;
  ASSERT_EQ(info->GetDhcpResponse(info, &size, reply), EFI_SUCCESS);
  EXPECT_EQ(std::string(reply, size), "DHCP");
  // Restored to the full capacity, because the DHCP call cut it down to 4. The refusal then can't
  // be blamed on a small size.
  size = sizeof reply;
  EXPECT_EQ(info->GetBsdpResponse(info, &size, reply), EFI_NOT_FOUND) << "a reply longer than a packet is refused";
}

}  // namespace
