// The companion's network device, built for the host: the TFTP names it asks for, the DHCP reply it reads, and
// its load-file answers over a small TFTP server in place of the firmware's PXE base code. That it works with
// the firmware's own network stack is shown by the netboot scenarios on OVMF.
#include "companion/network_device.cc"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/driver_lib.h"
#include "sim/simfw.h"

namespace {

// A device path: the device's own nodes, then one file-path node per piece, then the end node.
std::vector<uint8_t> PathOf(const std::vector<std::u16string> &pieces) {
  // A PCI node comes first, as on a real device's path. The name reader has to step over nodes
  // that are not file paths to reach the pieces.
  std::vector<uint8_t> path = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 0x19};
  for (const std::u16string &piece : pieces) {
    // The node length covers the 4-byte header and the UTF-16 text with its terminator: "file"
    // gives 4 + 2 * 5 = 14. It is stored low byte first, like the characters below.
    const size_t length = 4 + 2 * (piece.size() + 1);
    path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, uint8_t(length), uint8_t(length >> 8)});
    for (char16_t c : piece) path.insert(path.end(), {uint8_t(c), uint8_t(c >> 8)});
    path.insert(path.end(), {0, 0});
  }
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}
// The result points into the vector, so it is valid only while the vector lives and is not
// resized. The non-const reference keeps a temporary from being passed.
EFI_DEVICE_PATH_PROTOCOL *Dp(std::vector<uint8_t> &bytes) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data()); }

// Both "\" and "/" separate parts, and pieces from several nodes are joined. Empty and "." parts
// drop out, while any ".." refuses the whole name, even one such as "a\..\..\b" that starts inside
// a directory. A path that leaves no part at all is refused too.
TEST(CompanionNetworkDevice, TftpNamesComeFromTheFilePathNodesAndStayInsideTheRoot) {
  struct Row {
    std::vector<std::u16string> pieces;
    const char *name;  // null: refused
  } rows[] = {
      {{u"\\x86_64\\kernelcache"}, "x86_64/kernelcache"},
      {{u"\\dir", u"file"}, "dir/file"},
      {{u"\\", u"\\quarn.efi"}, "quarn.efi"},
      {{u"a/./b//c"}, "a/b/c"},
      {{u"..\\secret"}, nullptr},
      {{u"a\\..\\..\\b"}, nullptr},
      {{u"\\"}, nullptr},
      {{}, nullptr},
      {{u"caf\u00e9"}, nullptr},  // TFTP names are ASCII
      {{u"tab\there"}, nullptr},
      {{std::u16string(kNetworkMaxNameBytes + 1, u'x')}, nullptr},
  };
  for (const Row &r : rows) {
    std::vector<uint8_t> path = PathOf(r.pieces);
    // One byte more than the longest name, for the terminator. The last row is one character over
    // the limit and must be refused rather than cut short.
    CHAR8 name[kNetworkMaxNameBytes + 1] = {};
    const bool ok = NetworkRequestName(Dp(path), name);
    EXPECT_EQ(ok, r.name != nullptr) << (r.name ? r.name : "(refused)");
    // Both conditions are needed: the check above doesn't stop the test, so a wrongly accepted
    // name could arrive here with a null expectation.
    if (ok && r.name) EXPECT_STREQ(name, r.name);
  }
  // A node shorter than its header ends the walk.
  std::vector<uint8_t> broken = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0};
  CHAR8 name[kNetworkMaxNameBytes + 1];
  // The node claims 2 bytes where the header alone takes 4, and no end node follows. Stepping on
  // by the claimed length would land inside the same header.
  EXPECT_FALSE(NetworkRequestName(Dp(broken), name));
}

// A DHCP ACK: BOOTP header with the given server address, the cookie, then the options.
std::vector<uint8_t> DhcpAck(std::vector<uint8_t> siaddr, std::vector<uint8_t> options) {
  // The fixed BOOTP part is 236 bytes. With the 4-byte cookie after it, the options start at
  // offset 240.
  std::vector<uint8_t> packet(236, 0);
  // Operation 2 marks a reply; the server address field is the 4 bytes at offset 20.
  packet[0] = 2;
  std::copy(siaddr.begin(), siaddr.end(), packet.begin() + 20);
  packet.insert(packet.end(), {99, 130, 83, 99});
  packet.insert(packet.end(), options.begin(), options.end());
  return packet;
}

// The length counts up to and including the end option (255): 240 + 4 = 244 in the first row, 240
// + 12 = 252 in the second, whose two leading zeros are padding without a length byte. The server
// comes from the address field, or from option 54 if that field is zero. The two answers are
// independent: without an end option the length is 0 but the server is still found.
TEST(CompanionNetworkDevice, TheDhcpReplyEndsAtItsEndOptionAndNamesTheBootServer) {
  struct Row {
    const char *what;
    std::vector<uint8_t> packet;
    UINTN length;        // 0: not a DHCP packet
    const char *server;  // null: none
  } rows[] = {
      {"server address field", DhcpAck({10, 0, 2, 2}, {53, 1, 5, 255}), 244, "10.0.2.2"},
      {"server identifier only", DhcpAck({0, 0, 0, 0}, {0, 0, 53, 1, 5, 54, 4, 10, 0, 2, 3, 255}), 252, "10.0.2.3"},
      {"no server", DhcpAck({0, 0, 0, 0}, {53, 1, 5, 255}), 244, nullptr},
      {"no end option", DhcpAck({10, 0, 2, 2}, {53, 1, 5}), 0, "10.0.2.2"},
      {"an option running past the packet", DhcpAck({0, 0, 0, 0}, {54, 40, 10}), 0, nullptr},
      {"no cookie", std::vector<uint8_t>(300, 0), 0, nullptr},
  };
  for (Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> room = r.packet;
    EXPECT_EQ(DhcpPacketLength(room.data(), room.size()), r.length);
    UINT8 server[4] = {};
    ASSERT_EQ(DhcpBootServer(room.data(), room.size(), server), r.server != nullptr);
    if (r.server) {
      std::string text = std::to_string(server[0]) + "." + std::to_string(server[1]) + "." + std::to_string(server[2]) +
                         "." + std::to_string(server[3]);
      EXPECT_EQ(text, r.server);
    }
  }
}

// A TFTP server as the base code reaches it: files by name; a request for another file gets error 1.
class TftpServer {
 public:
  // The base code calls Mtftp through a plain function pointer, so the server's state is static.
  // It outlives a test, and SetUp has to set it afresh.
  static inline std::map<std::string, std::string> files;
  static inline std::vector<std::string> requests;  // "size NAME" / "read NAME"
  static inline int release_after = 0;              // release files appear after this many polls

  static EFI_STATUS EFIAPI Mtftp(EFI_PXE_BASE_CODE_PROTOCOL *self, EFI_PXE_BASE_CODE_TFTP_OPCODE op, VOID *buffer,
                                 BOOLEAN, UINT64 *size, UINTN *, EFI_IP_ADDRESS *server, UINT8 *filename, VOID *,
                                 BOOLEAN) {
    // The fixture's server address ends in 2; this shows that the device passes on its own server.
    EXPECT_EQ(server->v4[3], 2);
    std::string name(reinterpret_cast<char *>(filename));
    // The error flag is cleared for each request, so one left from an earlier request is not taken
    // for this one's.
    self->Mode->TftpErrorReceived = false;
    // With 3, the tests see 3, 2 and 1 and fail, then 0 lets the request through, leaving -1.
    // Polls refused here return before they are added to the request list.
    if (name.rfind("EFI/velmar/release-", 0) == 0 && release_after-- > 0) return NotFound(self);
    requests.push_back((op == EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE ? "size " : "read ") + name);
    auto file = files.find(name);
    if (file == files.end()) return NotFound(self);
    if (op == EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE) {
      *size = file->second.size();
      return EFI_SUCCESS;
    }
    // The size is left unchanged on this failure, so the caller has to learn the real size with a
    // separate request.
    if (*size < file->second.size()) return EFI_BUFFER_TOO_SMALL;
    __builtin_memcpy(buffer, file->second.data(), file->second.size());
    *size = file->second.size();
    return EFI_SUCCESS;
  }
  static EFI_STATUS NotFound(EFI_PXE_BASE_CODE_PROTOCOL *self) {
    self->Mode->TftpErrorReceived = true;
    self->Mode->TftpError.ErrorCode = 1;
    // 15 bytes are the 14 characters and the terminator.
    __builtin_memcpy(self->Mode->TftpError.ErrorString, "File not found", 15);
    return EFI_TFTP_ERROR;
  }
};

class CompanionNetworkLoadFile : public testing::Test {
 protected:
  void SetUp() override {
    simfw::Reset();
    // The driver library gets simfw's system table before the device is used, so its calls reach
    // the simulated firmware.
    ASSERT_EQ(EfiInitializeDriverLib(nullptr, simfw::SystemTable()), EFI_SUCCESS);
    TftpServer::files = {{"x86_64/kernelcache", "kernel bytes"}, {"EFI/velmar/release-1", ""}};
    TftpServer::requests.clear();
    TftpServer::release_after = 0;
    pxe_.Mtftp = TftpServer::Mtftp;
    pxe_.Mode = &mode_;
    device_.BootServices = simfw::BootServices();
    device_.Pxe = &pxe_;
    device_.Server.v4[0] = 10, device_.Server.v4[3] = 2;
    device_.LoadFile.LoadFile = NetworkLoadFile;
  }
  // The path is taken by value: Dp needs a vector it may modify, and this copy lives until the
  // call returns.
  EFI_STATUS Load(std::vector<uint8_t> path, UINTN *size, void *buffer) {
    return device_.LoadFile.LoadFile(&device_.LoadFile, Dp(path), false, size, buffer);
  }

  EFI_PXE_BASE_CODE_MODE mode_ = {};
  EFI_PXE_BASE_CODE_PROTOCOL pxe_ = {};
  NetworkDevice device_ = {};
};

TEST_F(CompanionNetworkLoadFile, ASizeQueryThenAReadAndTheServersErrorsPassOn) {
  const std::vector<uint8_t> path = PathOf({u"\\x86_64\\kernelcache"});
  UINTN size = 0;
  EXPECT_EQ(Load(path, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);
  char buffer[32] = {};
  size = 5;
  EXPECT_EQ(Load(path, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);
  size = sizeof buffer;
  ASSERT_EQ(Load(path, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, size), "kernel bytes");
  // Four requests for three calls: the query asks for the size; the 5-byte try is a read that
  // fails and then a size request for the 12 to report; the last call needs just one read.
  EXPECT_EQ(TftpServer::requests, (std::vector<std::string>{"size x86_64/kernelcache", "read x86_64/kernelcache",
                                                            "size x86_64/kernelcache", "read x86_64/kernelcache"}));

  size = sizeof buffer;
  // The server's own refusal arrives as EFI_TFTP_ERROR, while a path that gives no acceptable
  // name, or no path at all, is EFI_NOT_FOUND.
  EXPECT_EQ(Load(PathOf({u"nothing"}), &size, buffer), EFI_TFTP_ERROR);
  EXPECT_EQ(Load(PathOf({u"..\\outside"}), &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(device_.LoadFile.LoadFile(&device_.LoadFile, nullptr, false, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Load(path, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CompanionNetworkLoadFile, AHeldReadWaitsForItsReleaseFileOnce) {
  ASSERT_EQ(NetworkAddHold(&device_, "x86_64/kernelcache"), EFI_SUCCESS);
  TftpServer::release_after = 3;
  // The path has a backslash and the hold a slash: holds are matched against the converted TFTP
  // name, not the device path text.
  const std::vector<uint8_t> path = PathOf({u"x86_64\\kernelcache"});
  char buffer[32];
  UINTN size = 0;
  EXPECT_EQ(Load(path, &size, nullptr), EFI_BUFFER_TOO_SMALL) << "a size query is not held";
  // Still 3, so the size query did not ask for the release file even once.
  EXPECT_EQ(TftpServer::release_after, 3);
  const UINT64 before = simfw::NowUs();
  size = sizeof buffer;
  ASSERT_EQ(Load(path, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(TftpServer::release_after, -1) << "polled until the release file was there";
  // Three polls fail before the fourth finds the file, so at least three poll intervals pass on
  // simfw's clock.
  EXPECT_GE(simfw::NowUs() - before, 3 * kHoldPollMicroseconds);
  TftpServer::release_after = 100;
  size = sizeof buffer;
  ASSERT_EQ(Load(path, &size, buffer), EFI_SUCCESS) << "the second read is not held";
  EXPECT_EQ(TftpServer::release_after, 100);
  // The loop starts at 1 because the hold added first still takes its place after being used. With
  // that one the table is full, and the next is refused.
  for (int i = 1; i < int(kNetworkMaxHolds); i++) EXPECT_EQ(NetworkAddHold(&device_, "other"), EFI_SUCCESS);
  EXPECT_EQ(NetworkAddHold(&device_, "more"), EFI_OUT_OF_RESOURCES);
}

}  // namespace
