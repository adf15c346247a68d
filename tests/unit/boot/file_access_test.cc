// The file layer on simfw: volume files in chunks, network files through the load-file device, whole-file
// reads by name and by device path, and the paths of files beside the loader.
#include "boot/file_access.h"

#include <cstring>

#include "lib/device_path_text.h"
#include "unit/boot/volume_test_support.h"

namespace {

// Byte i is i * 7 + i / 251 modulo 256. The first term alone repeats after 256 bytes, so data
// shifted by a whole 1 MiB chunk would compare equal. The second term prevents that: 0x100000
// bytes further on it has grown by 4177 or 4178, which changes the byte by 81 or 82.
std::string Pattern(size_t n) {
  std::string data(n, 0);
  for (size_t i = 0; i < n; i++) data[i] = static_cast<char>(i * 7 + i / 251);
  return data;
}

// Device paths from nodes: a file-path node holds its text and a NUL, unless built raw.
struct Node {
  uint8_t type, subtype;
  std::vector<uint8_t> payload;
  int length = -1;  // the length field when it must lie
};
// The text goes in as UTF-16, low byte first, so u"x" with its NUL gives the payload 78 00 00 00
// and a node of 8 bytes. Without termination the node ends right after the last character.
Node File(const std::u16string &text, bool terminated = true) {
  Node n{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {}};
  for (char16_t c : text) n.payload.insert(n.payload.end(), {uint8_t(c), uint8_t(c >> 8)});
  if (terminated) n.payload.insert(n.payload.end(), {0, 0});
  return n;
}
const Node kPci{HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x00, 0x19}};
// 33 payload bytes and the 4-byte header make the 37-byte node that the UEFI specification gives
// for a MAC address.
const Node kMac{MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, std::vector<uint8_t>(33, 0)};
const Node kVendorMedia{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, std::vector<uint8_t>(16, 0xAB)};
const Node kHardDrive{MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<uint8_t>(38, 0)};
// Local 0.0.0.0, remote 10.0.0.1: read as text it is empty.
const Node kIpv4{MESSAGING_DEVICE_PATH, MSG_IPv4_DP, {0, 0, 0, 0, 10, 0, 0, 1, 0, 0, 69, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

// The length field counts the 4-byte header, so kPci with its 2 payload bytes gets 6. When a node
// sets its own length, only the field changes: the payload still follows in full, and a reader
// that trusts the field lands in the wrong place or nowhere. The end node is added here, so
// callers never pass one.
std::vector<uint8_t> MakePath(const std::vector<Node> &nodes) {
  std::vector<uint8_t> path;
  for (const Node &n : nodes) {
    size_t length = n.length >= 0 ? size_t(n.length) : 4 + n.payload.size();
    path.insert(path.end(), {n.type, n.subtype, uint8_t(length), uint8_t(length >> 8)});
    path.insert(path.end(), n.payload.begin(), n.payload.end());
  }
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}
// The result points into the vector, which must outlive it and must not grow meanwhile. That is
// why the tests keep the path in a named variable.
const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::vector<uint8_t> &bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

// "1.1 File(\a\b)": each node up to the end node; a file-path node must be exactly as long as its text.
std::string Describe(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // A null path gets its own text, so a table row can expect "no path" like any other result.
  if (!path) return "<none>";
  std::string out;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
  for (;;) {
    uint8_t type = p[0], subtype = p[1];
    size_t length = p[2] | p[3] << 8;
    // A node cannot be shorter than its own header. Stopping here also keeps a length of 0 from
    // looping forever on the same node.
    if (length < 4) return out + " <malformed>";
    if (type == END_DEVICE_PATH_TYPE && subtype == END_ENTIRE_DEVICE_PATH_SUBTYPE) return out;
    if (!out.empty()) out += " ";
    if (type == MEDIA_DEVICE_PATH && subtype == MEDIA_FILEPATH_DP) {
      std::u16string text;
      // The text ends at the NUL or at the node's end, whichever comes first, so an unterminated
      // node does not run on into the next one.
      for (size_t i = 4; i + 1 < length && (p[i] | p[i + 1]); i += 2) text += char16_t(p[i] | p[i + 1] << 8);
      out += "File(" + simfw::Utf16ToUtf8(text) + ")";
      // "\EFI" has 4 characters, so its node must be 4 + 2 * 5 = 14 bytes long. A missing NUL or
      // bytes left over after it add a length remark, and the comparison with the expected text
      // then fails.
      if (length != 4 + 2 * (text.size() + 1)) out += "<length " + std::to_string(length) + ">";
    } else {
      out += std::to_string(type) + "." + std::to_string(subtype);
    }
    p += length;
  }
}

// A file protocol whose information record needs `needed` bytes, or whose GetInfo fails.
struct FakeFile {
  // Must stay the first member: GetInfo receives a pointer to the protocol and casts it back to
  // the FakeFile around it.
  EFI_FILE_PROTOCOL protocol{};
  UINTN needed = 0;
  EFI_STATUS failure = EFI_SUCCESS;
  // The buffer size passed in by each GetInfo call, in order, recorded before the call can fail.
  std::vector<UINTN> sizes_offered;
  uint64_t file_size = 0;
  FakeFile() { protocol.GetInfo = GetInfo; }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *, UINTN *size, VOID *buffer) {
    FakeFile *f = reinterpret_cast<FakeFile *>(This);
    f->sizes_offered.push_back(*size);
    if (f->failure) return f->failure;
    // The usual firmware exchange: a buffer that is too small is left untouched, and the size
    // needed goes back through the same parameter for the next attempt.
    if (*size < f->needed) {
      *size = f->needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    // The two fields set below take up the first 16 bytes of the record, so `needed` must be at
    // least 16.
    std::memset(buffer, 0, f->needed);
    auto *info = static_cast<EFI_FILE_INFO *>(buffer);
    info->Size = f->needed;
    info->FileSize = f->file_size;
    *size = f->needed;
    return EFI_SUCCESS;
  }
};

// The number of tracked pool allocations alive right now. The tests use it as a leak check: after
// everything handed to the caller has been freed it must be 0.
UINTN TrackedPools() {
  TrackedMemoryCounts counts{};
  GetTrackedMemoryCounts(&counts);
  return counts.Pools;
}

class FileAccessTest : public BootVolumeTest {};

// 0x280000 bytes are two and a half chunks of 1 MiB, so the last read has to ask for the remaining
// 0x80000 rather than a full chunk. Three reads mean three dots.
TEST_F(FileAccessTest, VolumeFilesAreReadInMebibyteChunksWithADotBeforeEach) {
  const std::string data = Pattern(0x280000);
  Write("System/Library/Caches/kernelcache", data);
  AddVolume();
  EFI_FILE_PROTOCOL *root = OpenRoot();
  // Cleared after mounting and opening the root, so the calls and text checked below come from the
  // file read alone.
  simfw::ClearCallLog();
  simfw::ClearConsoleText();

  UINTN size = 0;
  void *buffer = nullptr;
  // A null first argument with a root selects the volume. The other tests pass Network() and a
  // null root to select the load-file device.
  ASSERT_EQ(ReadWholeFile(nullptr, root, u"System\\Library\\Caches\\kernelcache", nullptr, &size, &buffer), EFI_SUCCESS);
  // The size has to match before the next line compares that many bytes of both buffers.
  ASSERT_EQ(size, data.size());
  EXPECT_EQ(std::memcmp(buffer, data.data(), size), 0);
  std::vector<uint64_t> asked;
  for (const simfw::CallRecord &call : simfw::CallsTo("File.Read")) asked.push_back(call.args[0]);
  EXPECT_EQ(asked, (std::vector<uint64_t>{0x100000, 0x100000, 0x80000}));
  EXPECT_EQ(simfw::ConsoleText(), "...");
  EXPECT_EQ(TrackedPools(), 1u);  // the result only
  // The root counts as an open file too. Once it is closed, anything still counted would be a
  // handle that ReadWholeFile left behind.
  root->Close(root);
  EXPECT_EQ(volume_->OpenFiles, 0u);
}

TEST_F(FileAccessTest, AReadErrorIsPrintedAndReturnedWithTheBytesReadSoFar) {
  Write("kernelcache", Pattern(0x280000));
  AddVolume();
  EFI_FILE_PROTOCOL *root = OpenRoot();
  // Offset 0x180000 lies inside the second chunk, which runs from 0x100000 to 0x200000. The first
  // chunk therefore arrives, and the read after it fails. Both reads in this test, through
  // ReadFile and through ReadWholeFile, must meet the failure.
  simfw::FailReadAt("disk0p2:\\kernelcache", 0x180000, EFI_DEVICE_ERROR, 2);

  FileHandle file;
  ASSERT_EQ(OpenFile(nullptr, root, u"kernelcache", &file), EFI_SUCCESS);
  std::vector<uint8_t> destination(0x280000);
  UINTN count = destination.size();
  EXPECT_EQ(ReadFile(&file, &count, destination.data()), EFI_DEVICE_ERROR);
  // Just the completed first chunk counts, although the bad offset is half a chunk further on.
  EXPECT_EQ(count, 0x100000u);
  // The second dot is there because it is printed before the read that fails. The status is shown
  // without its high error bit, so EFI_DEVICE_ERROR appears as 0x7.
  EXPECT_EQ(simfw::ConsoleText(), "..Read error 0x7\r\n");
  CloseFile(&file);

  // Both outputs start with values that are neither 0 nor null, so the checks below can tell a
  // result that was cleared from one that was never written.
  UINTN size = 1;
  void *buffer = &size;
  EXPECT_EQ(ReadWholeFile(nullptr, root, u"kernelcache", nullptr, &size, &buffer), EFI_DEVICE_ERROR);
  // Unlike ReadFile, the whole-file read gives back no partial data: the buffer that held the
  // first chunk is freed and both outputs are cleared.
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(TrackedPools(), 0u);
  root->Close(root);
  EXPECT_EQ(volume_->OpenFiles, 0u);
}

TEST_F(FileAccessTest, AnEmptyFileGivesSizeZeroAndNoBufferFromEitherSource) {
  Write("empty", "");
  AddVolume();
  AddNetwork();
  EFI_FILE_PROTOCOL *root = OpenRoot();
  // An empty file must look the same to callers from both sources: success, but nothing to free. A
  // null buffer therefore does not mean failure, and callers have to look at the status.
  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "network" : "volume");
    UINTN size = 1;
    void *buffer = &size;
    EXPECT_EQ(ReadWholeFile(network ? Network() : nullptr, network ? nullptr : root, u"empty", nullptr, &size, &buffer),
              EFI_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer, nullptr);
  }
  EXPECT_EQ(TrackedPools(), 0u);
  root->Close(root);
  EXPECT_EQ(volume_->OpenFiles, 0u);
}

// The first read asks for 5000 of 10000 bytes. The load-file device hands over the whole file in
// one call, so ReadFile fetches it into a buffer of its own and serves both halves from there,
// moving a position forward.
TEST_F(FileAccessTest, ANetworkFileReadInHalvesIsFetchedOnceAndHandedOutFromTheBuffer) {
  const std::string data = Pattern(10000);
  Write("boot/kernelcache", data);
  AddNetwork();
  FileHandle file;
  ASSERT_EQ(OpenFile(Network(), nullptr, u"\\boot\\kernelcache", &file), EFI_SUCCESS);
  EXPECT_TRUE(simfw::CallsTo("LoadFile.LoadFile").empty());  // nothing is read on open

  std::vector<uint8_t> out(data.size());
  for (size_t half = 0; half < 2; half++) {
    UINTN count = 5000;
    ASSERT_EQ(ReadFile(&file, &count, out.data() + half * 5000), EFI_SUCCESS);
    EXPECT_EQ(count, 5000u);
  }
  // Reading at the end succeeds with a count of 0, so a caller finds the end by the count and not
  // by an error.
  UINTN count = 100;
  EXPECT_EQ(ReadFile(&file, &count, out.data()), EFI_SUCCESS);
  EXPECT_EQ(count, 0u);  // at the end
  EXPECT_EQ(std::memcmp(out.data(), data.data(), data.size()), 0);

  std::vector<simfw::CallRecord> calls = simfw::CallsTo("LoadFile.LoadFile");
  // One call asks for the size and one fetches the data. A third would mean that the second half
  // was fetched again.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[1], 0u);  // the size, asked with no buffer
  EXPECT_EQ(calls[0].args[2], 0u);
  // With no buffer this status is the normal answer to a size query, not a failure.
  EXPECT_EQ(calls[0].status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(calls[1].args[1], data.size());
  EXPECT_EQ(calls[1].detail, "net0:\\boot\\kernelcache");
  CloseFile(&file);
  // CloseFile has to release both the fetched copy and the device path made when the file was
  // opened.
  EXPECT_EQ(TrackedPools(), 0u);
}

// When the caller asks for the full size there is no need for a copy: the device writes into the
// caller's memory. The size is asked for once, by GetFileSize, and the read relies on that answer,
// which is why there are still two calls in total.
TEST_F(FileAccessTest, ANetworkFileReadWholeGoesStraightIntoTheCallersBuffer) {
  const std::string data = Pattern(10000);
  Write("kernelcache", data);
  AddNetwork();
  FileHandle file;
  ASSERT_EQ(OpenFile(Network(), nullptr, u"kernelcache", &file), EFI_SUCCESS);
  UINT64 size = 0;
  ASSERT_EQ(GetFileSize(&file, &size), EFI_SUCCESS);
  EXPECT_EQ(size, data.size());
  std::vector<uint8_t> out(data.size());
  UINTN count = out.size();
  ASSERT_EQ(ReadFile(&file, &count, out.data()), EFI_SUCCESS);
  EXPECT_EQ(count, data.size());
  EXPECT_EQ(std::memcmp(out.data(), data.data(), data.size()), 0);
  std::vector<simfw::CallRecord> calls = simfw::CallsTo("LoadFile.LoadFile");
  ASSERT_EQ(calls.size(), 2u);
  // The address the device was given is the caller's own buffer.
  EXPECT_EQ(calls[1].args[2], reinterpret_cast<uintptr_t>(out.data()));
  EXPECT_EQ(TrackedPools(), 1u);  // the file's path, no fetched copy
  CloseFile(&file);
  EXPECT_EQ(TrackedPools(), 0u);
}

TEST_F(FileAccessTest, ANetworkFileWhoseSizeChangesStopsTheBootOrFailsCleanly) {
  Write("kernelcache", Pattern(10000));
  AddNetwork();
  struct Row {
    // Bytes added to the file's size from the second device call on: +100 makes the 10000 bytes
    // first reported into 10100, and -100 makes them 9900.
    int64_t change;
    bool in_halves;
    bool fatal;
    EFI_STATUS status;  // when not fatal
  } rows[] = {
      {+100, false, false, EFI_BUFFER_TOO_SMALL},  // the device refuses to overrun the caller's buffer
      {+100, true, true, 0},
      {-100, false, true, 0},
      {-100, true, true, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "change " << r.change << (r.in_halves ? " in halves" : " whole"));
    // The device counts its calls, so the count restarts for each row. Otherwise the change would
    // already apply to the size query of the second row.
    network_->Calls = 0;
    network_->SizeChangeFromCall = 2;  // after the size was asked
    network_->SizeChange = r.change;
    simfw::ClearConsoleText();
    EFI_STATUS status = EFI_SUCCESS;
    UINTN delivered = 1;
    std::vector<uint8_t> out(10000);  // out here: the failure exit does not unwind the body
    simfw::Outcome outcome = RunAsImage([&] {
      FileHandle file;
      ASSERT_EQ(OpenFile(Network(), nullptr, u"kernelcache", &file), EFI_SUCCESS);
      delivered = r.in_halves ? 5000 : 10000;
      status = ReadFile(&file, &delivered, out.data());
      // `delivered` is both the request and the result. After a good first half it still holds
      // 5000, which is the request for the second.
      if (!EFI_ERROR(status) && r.in_halves) status = ReadFile(&file, &delivered, out.data() + 5000);
      CloseFile(&file);
    });
    // After a fatal exit CloseFile has not run, so memory is not checked there. The one row that
    // returns is first in the table, and its pool count is taken before a fatal row can leave
    // anything behind.
    if (r.fatal) {
      ExpectFatal(outcome, "Network file size mismatch\r\n");
    } else {
      EXPECT_EQ(outcome.kind, simfw::Outcome::Returned);
      EXPECT_EQ(status, r.status);
      EXPECT_EQ(delivered, 0u);
      EXPECT_EQ(TrackedPools(), 0u);
    }
  }
}

TEST_F(FileAccessTest, WholeFilesByDevicePath) {
  const std::string plist = "<plist version=\"1.0\"/>";
  Write("System/Library/CoreServices/com.orvel.Boot.plist", plist);
  AddVolume();
  AddNetwork();
  EFI_FILE_PROTOCOL *root = OpenRoot();
  struct Row {
    const char *what;
    bool network;
    std::vector<Node> nodes;
    EFI_STATUS status;
  } rows[] = {
      {"file-path nodes joined", false,
       {kPci, File(u"\\System\\Library"), File(u"CoreServices"), File(u"com.orvel.Boot.plist")}, EFI_SUCCESS},
      {"one node", false, {File(u"\\System\\Library\\CoreServices\\com.orvel.Boot.plist")}, EFI_SUCCESS},
      // The volume knows only "\\", and a second one right after the root would end its walk at the root.
      {"forward slashes", false, {File(u"/System/Library/CoreServices/com.orvel.Boot.plist")}, EFI_SUCCESS},
      {"the root's node, then a rooted name", false,
       {File(u"\\"), File(u"\\System\\Library\\"), File(u"\\CoreServices\\com.orvel.Boot.plist")}, EFI_SUCCESS},
      {"network", true, {File(u"\\System\\Library\\CoreServices\\com.orvel.Boot.plist")}, EFI_SUCCESS},
      {"network, missing", true, {File(u"\\missing")}, EFI_NOT_FOUND},
      {"no media node", false, {kPci, kMac}, EFI_UNSUPPORTED},
      // The name is in the file-path nodes, not in a media node before them (which would leave an empty name).
      {"hard drive first", false, {kPci, kHardDrive, File(u"\\System\\Library\\CoreServices\\com.orvel.Boot.plist")},
       EFI_SUCCESS},
      {"hard drive alone", false, {kPci, kHardDrive}, EFI_UNSUPPORTED},
      {"a node shorter than its header", false, {Node{kPci.type, kPci.subtype, kPci.payload, 2}}, EFI_INVALID_PARAMETER},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> path = MakePath(r.nodes);
    UINTN size = 0;
    void *buffer = nullptr;
    EFI_STATUS status = ReadWholeFile(r.network ? Network() : nullptr, r.network ? nullptr : root, nullptr,
                                      AsPath(path), &size, &buffer);
    EXPECT_EQ(status, r.status);
    if (status == EFI_SUCCESS) {
      ASSERT_EQ(size, plist.size());
      EXPECT_EQ(std::string(static_cast<char *>(buffer), size), plist);
    }
    if (buffer) FreeTrackedPool(buffer);
    EXPECT_EQ(TrackedPools(), 0u);
  }
  UINTN size = 0;
  void *buffer = nullptr;
  std::vector<uint8_t> path = MakePath({File(u"x")});
  EXPECT_EQ(ReadWholeFile(nullptr, nullptr, nullptr, AsPath(path), &size, &buffer), EFI_UNSUPPORTED);  // no root
  root->Close(root);
  EXPECT_EQ(volume_->OpenFiles, 0u);
}

TEST_F(FileAccessTest, FileInformationGrowsItsBufferOnceAndReportsFailures) {
  FakeFile long_name;
  long_name.needed = 400;
  long_name.file_size = 77;
  EFI_FILE_INFO *info = nullptr;
  ASSERT_EQ(GetFileInfo(&long_name.protocol, &info), EFI_SUCCESS);
  EXPECT_EQ(info->FileSize, 77u);
  // The first offer of 208 bytes is too small for a record of 400, so the second offer is exactly
  // the size the file asked for. There is no third call.
  EXPECT_EQ(long_name.sizes_offered, (std::vector<UINTN>{208, 400}));
  FreeTrackedPool(info);

  FakeFile broken;
  broken.failure = EFI_DEVICE_ERROR;
  FileHandle file = {};
  // A handle with just its File set is read as a volume file, so GetFileSize goes through the
  // fake's GetInfo.
  file.File = &broken.protocol;
  UINT64 size = 1;
  EXPECT_EQ(GetFileSize(&file, &size), EFI_DEVICE_ERROR);
  // This is all the console text since the test began, so it also shows that growing the buffer
  // for the first file printed nothing.
  EXPECT_EQ(simfw::ConsoleText(), "Couldn't get file info.\r\n");
  // A record shorter than its fixed fields is refused.
  FakeFile short_record;
  // 16 bytes hold the Size and FileSize fields and nothing after them. The call itself succeeds,
  // so the refusal has to come from checking the size of the record.
  short_record.needed = 16;
  EXPECT_EQ(GetFileInfo(&short_record.protocol, &info), EFI_VOLUME_CORRUPTED);
  // The record is freed on the refused path as well, so the caller has nothing to release after an
  // error.
  EXPECT_EQ(TrackedPools(), 0u);
}

TEST_F(FileAccessTest, ABufferInstalledByAnotherPartIsReadAndLeftToItsOwner) {
  const std::string data = "expanded kernel cache";
  UINT8 *installed = static_cast<UINT8 *>(AllocateTrackedPool(data.size()));
  std::memcpy(installed, data.data(), data.size());
  FileHandle file = {};
  // The handle has neither a file nor a device, just memory and a size. That is enough for
  // GetFileSize and ReadFile to work.
  file.Buffer = installed;
  file.Size = data.size();
  UINT64 size = 0;
  EXPECT_EQ(GetFileSize(&file, &size), EFI_SUCCESS);
  EXPECT_EQ(size, data.size());
  char out[64] = {};
  // The text has 21 characters and 64 are asked for, so the count has to come back as 21.
  UINTN count = sizeof out;  // more than is there
  EXPECT_EQ(ReadFile(&file, &count, out), EFI_SUCCESS);
  EXPECT_EQ(std::string(out, count), data);
  CloseFile(&file);
  EXPECT_EQ(file.Size, 0u);
  // CloseFile forgets the size but neither frees nor clears the pointer. A copy that ReadFile
  // fetched itself is freed on close, so the handle has to keep the two kinds of buffer apart.
  EXPECT_EQ(file.Buffer, installed);
  EXPECT_EQ(TrackedPools(), 1u);
}

TEST_F(FileAccessTest, BadArgumentsAndMissingFiles) {
  Write("secret", "outside the served trees");
  Mkdir("served");
  AddVolume("served");
  AddNetwork("served");
  EFI_FILE_PROTOCOL *root = OpenRoot();
  UINTN size = 0, count = 4;
  void *buffer = nullptr;
  FileHandle empty = {};
  char out[4];
  EXPECT_EQ(ReadWholeFile(nullptr, root, u"missing", nullptr, &size, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(ReadWholeFile(Network(), nullptr, u"missing", nullptr, &size, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(ReadWholeFile(Network(), nullptr, u"..\\secret", nullptr, &size, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(ReadWholeFile(nullptr, root, u"..\\secret", nullptr, &size, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadWholeFile(nullptr, nullptr, u"x", nullptr, &size, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFile(&empty, &count, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(OpenFile(Network(), nullptr, std::u16string(40000, u'a').c_str(), &empty), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TrackedPools(), 0u);
  root->Close(root);
}

TEST_F(FileAccessTest, SiblingPaths) {
  const std::u16string loader = u"\\System\\Library\\CoreServices\\quarn.efi";
  struct Row {
    const char *what;
    std::vector<Node> nodes;
    // True keeps the text up to and including the last separator: "\EFI\quarn.efi" keeps "\EFI\"
    // and the new name follows. False puts the name straight after the whole text with no
    // separator, hence "quarn.eficom.orvel.Boot.plist".
    bool replace_last;
    const char *expected;
  } rows[] = {
      {"replace", {kPci, File(loader)}, true, "1.1 File(\\System\\Library\\CoreServices\\com.orvel.Boot.plist)"},
      {"append", {kPci, File(loader)}, false, "1.1 File(\\System\\Library\\CoreServices\\quarn.eficom.orvel.Boot.plist)"},
      {"forward slashes", {File(u"/EFI/velmar/quarn.efi")}, true, "File(/EFI/velmar/com.orvel.Boot.plist)"},
      {"no separator", {File(u"quarn.efi")}, true, "File(com.orvel.Boot.plist)"},
      {"the last file node", {File(u"\\EFI"), File(u"quarn.efi")}, true, "File(\\EFI) File(com.orvel.Boot.plist)"},
      {"later nodes dropped", {File(u"\\EFI\\quarn.efi"), kVendorMedia, kPci}, true, "File(\\EFI\\com.orvel.Boot.plist)"},
      {"IPv4 node", {kPci, kMac, kIpv4}, true, "1.1 3.11 File(com.orvel.Boot.plist)"},
      {"text without NUL", {File(u"\\EFI\\quarn.efi", false)}, true, "File(\\EFI\\com.orvel.Boot.plist)"},
      {"text without NUL, append", {File(u"\\EFI\\quarn.efi", false)}, false, "File(\\EFI\\quarn.eficom.orvel.Boot.plist)"},
      {"no file node", {kPci, kMac}, true, "<none>"},
      {"short node", {kPci, Node{kPci.type, kPci.subtype, kPci.payload, 3}, File(loader)}, true, "<none>"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> path = MakePath(r.nodes);
    // The last file-path node is rebuilt with a terminated text and becomes the last node before
    // the end. An IPv4 node is replaced by a file-path node holding the bare name. A path with no
    // node to replace, or with one that cannot be walked, gives null.
    EFI_DEVICE_PATH_PROTOCOL *sibling = BuildSiblingPath(AsPath(path), u"com.orvel.Boot.plist", r.replace_last);
    EXPECT_EQ(Describe(sibling), r.expected);
    // The sibling is a new allocation owned by the caller, and the source path is left as it was.
    if (sibling) FreeTrackedPool(sibling);
  }
  EXPECT_EQ(TrackedPools(), 0u);
}

TEST_F(FileAccessTest, NamesFromFilePaths) {
  struct Row {
    std::vector<Node> nodes;
    bool whole_path;
    const char *expected;
  } rows[] = {
      {{kPci, File(u"\\System\\Library\\CoreServices\\quarn.efi")}, false, "quarn.efi"},
      {{kPci, File(u"\\System\\Library\\CoreServices\\quarn.efi")}, true, "\\System\\Library\\CoreServices\\quarn.efi"},
      {{File(u"/EFI/velmar/quarn.efi")}, true, "\\EFI\\velmar\\quarn.efi"},
      {{File(u"/EFI/velmar/quarn.efi")}, false, "quarn.efi"},
      {{File(u"\\EFI"), File(u"velmar\\"), File(u"quarn.efi")}, true, "\\EFI\\velmar\\quarn.efi"},
      {{File(u"\\EFI"), File(u"velmar"), File(u"quarn.efi")}, false, "quarn.efi"},
      {{File(u"\\"), File(u"\\EFI\\"), File(u""), File(u"\\quarn.efi")}, true, "\\EFI\\quarn.efi"},  // one separator a join
      {{File(u"\\EFI"), kPci, File(u"other")}, true, "\\EFI"},  // the first run only
      {{File(u"quarn.efi")}, false, "quarn.efi"},
      {{kPci, kMac}, false, "<null>"},
  };
  for (const Row &r : rows) {
    std::vector<uint8_t> path = MakePath(r.nodes);
    CHAR16 *name = FilePathToName(AsPath(path), r.whole_path);
    EXPECT_EQ(Utf8(name), r.expected) << Describe(AsPath(path));
    if (name) FreeTrackedPool(name);
  }
  EXPECT_EQ(TrackedPools(), 0u);
}

TEST_F(FileAccessTest, FilesBesideTheLoader) {
  Write("boot/com.orvel.Boot.plist", "beside");
  Write("com.orvel.Boot.plist", "at the top");
  // The volume's root is the "boot" directory while the network serves the tree above it. The same
  // file name thus has different content at the top of each, and the content tells which place was
  // read.
  AddVolume("boot");
  AddNetwork();
  EFI_FILE_PROTOCOL *root = OpenRoot();
  std::vector<uint8_t> loader_path = MakePath({File(u"\\boot\\quarn.efi")});
  EFI_LOADED_IMAGE_PROTOCOL loaded = {};
  gBoot.LoadedImage = &loaded;
  struct Row {
    const char *what;
    bool network;
    bool loader_path;
    const char *content;
    const char *asked;  // of the network device
  } rows[] = {
      {"network", true, true, "beside", "net0:\\boot\\com.orvel.Boot.plist"},
      {"network, no loader path", true, false, "at the top", "net0:com.orvel.Boot.plist"},
      {"volume", false, true, "beside", nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    // The row's flag and the path bytes share a name: r.loader_path decides whether the image gets
    // the bytes in loader_path. With no path the network is asked for the bare name, which is the
    // file at the top.
    loaded.FilePath = r.loader_path ? const_cast<EFI_DEVICE_PATH_PROTOCOL *>(AsPath(loader_path)) : nullptr;
    // The volume row follows two network rows and expects no device calls, so theirs must be gone
    // from the log.
    simfw::ClearCallLog();
    UINTN size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(LoadFileNearLoader(r.network ? Network() : nullptr, r.network ? nullptr : root, u"com.orvel.Boot.plist",
                                 &size, &buffer),
              EFI_SUCCESS);
    EXPECT_EQ(std::string(static_cast<char *>(buffer), size), r.content);
    std::vector<simfw::CallRecord> calls = simfw::CallsTo("LoadFile.LoadFile");
    if (r.asked) {
      ASSERT_FALSE(calls.empty());
      // The last call is the one that fetched the data, after the size query.
      EXPECT_EQ(calls.back().detail, r.asked);
    } else {
      // The volume needs no sibling path: its root is already the loader's directory, and the bare
      // name is found there.
      EXPECT_TRUE(calls.empty());
    }
    FreeTrackedPool(buffer);
  }
  EXPECT_EQ(TrackedPools(), 0u);
  root->Close(root);
}

}  // namespace
