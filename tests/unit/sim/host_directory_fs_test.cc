// The file protocol over a host tree: lookups, directory reads, positions, information records and write modes.
#include "sim/host_directory_fs.h"

#include "sim/simfw.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class HostDirectoryFsTest : public testing::Test {
 protected:
  void SetUp() override {
    simfw::Reset();
    // The process id and test name keep tests running side by side out of each other's trees.
    // Leftovers under the same name are removed before the tree is built.
    root_ = testing::TempDir() + "hostfs_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directories(root_ + "/System/Library/CoreServices");
    // 3000 bytes here, 8 in the plist and none in "empty" make the 3008 used bytes that the free
    // space check expects.
    Write("System/Library/CoreServices/quarn.efi", std::string(3000, 'q'));
    Write("System/Library/CoreServices/PlatformSupport.plist", "<plist/>");
    Write("empty", "");
    std::string error;
    volume_ = HostDirectoryFsCreate(root_, "disk0p2", &error);
    ASSERT_TRUE(volume_) << error;
    // Nine characters, ten with the terminator; the information record sizes depend on this
    // length.
    volume_->Label = u"Velmar HD";
    // "root" is the open handle of the volume's root directory, while "root_" is the host path
    // behind it. Tests use the first to go through the protocol and the second to look at the disk
    // directly.
    ASSERT_EQ(volume_->FileSystem.Protocol.OpenVolume(&volume_->FileSystem.Protocol, &root), EFI_SUCCESS);
  }
  void TearDown() override {
    // The root handle counts as an open file, so it is closed before the count is checked. Each
    // test must close or delete every other handle it opened.
    if (root) root->Close(root);
    EXPECT_EQ(volume_->OpenFiles, 0u) << "a handle was left open";
    fs::remove_all(root_);
  }
  // Writes on the host side, past the file protocol. The directory must exist already; the stream
  // is closed when the statement ends, so the data is there for the next call.
  void Write(const std::string &path, const std::string &data) { std::ofstream(root_ + "/" + path) << data; }
  EFI_FILE_PROTOCOL *Open(EFI_FILE_PROTOCOL *from, const char16_t *name, UINT64 mode = EFI_FILE_MODE_READ,
                          EFI_STATUS expected = EFI_SUCCESS, UINT64 attributes = 0) {
    EFI_FILE_PROTOCOL *file = nullptr;
    // A wrong status is recorded but doesn't end the test. After a refused open the handle stays
    // null, which callers use to tell the cases apart.
    EXPECT_EQ(from->Open(from, &file, name, mode, attributes), expected);
    return file;
  }
  std::u16string NameOf(EFI_FILE_PROTOCOL *file) {
    // The buffer is read as an EFI_FILE_INFO, whose 64-bit fields need 8-byte alignment.
    alignas(8) uint8_t buffer[512];
    UINTN size = sizeof buffer;
    EXPECT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, buffer), EFI_SUCCESS);
    return reinterpret_cast<EFI_FILE_INFO *>(buffer)->FileName;
  }
  std::string root_;
  std::unique_ptr<HostDirectoryVolume> volume_;
  EFI_FILE_PROTOCOL *root = nullptr;
};

TEST_F(HostDirectoryFsTest, OpenResolvesPathsAsFatDoes) {
  // The case differs from the host's names on purpose: lookups ignore case, even on a host file
  // system that doesn't.
  EFI_FILE_PROTOCOL *services = Open(root, u"\\SYSTEM\\library\\CoreServices");
  ASSERT_TRUE(services);
  struct Row {
    EFI_FILE_PROTOCOL *from;
    const char16_t *name;
    EFI_STATUS status;
    // Compared with the name the handle reports, which is the spelling on disk and not the one
    // asked for. The root reports an empty name.
    const char16_t *found;  // the entry's own name
  } rows[] = {
      {root, u"System\\Library\\CoreServices\\QUARN.EFI", EFI_SUCCESS, u"quarn.efi"},
      {root, u"\\System\\\\Library\\.\\CoreServices\\..\\CoreServices\\quarn.efi", EFI_SUCCESS, u"quarn.efi"},
      {services, u"platformsupport.PLIST", EFI_SUCCESS, u"PlatformSupport.plist"},
      {services, u"..\\..", EFI_SUCCESS, u"System"},
      {services, u"\\empty", EFI_SUCCESS, u"empty"},  // a leading "\" starts from the root
      {services, u"", EFI_INVALID_PARAMETER, nullptr},  // an empty name names nothing
      {root, u"\\", EFI_SUCCESS, u""},
      {root, u"\\\\System\\missing", EFI_SUCCESS, u""},  // an empty name after the root ends the walk there
      {root, u"System/Library", EFI_INVALID_PARAMETER, nullptr},  // "/" is no separator, nor a name's
      {root, u"System\\missing", EFI_NOT_FOUND, nullptr},
      {root, u"empty\\x", EFI_NOT_FOUND, nullptr},  // a file is no directory
      {root, u"empty\\", EFI_NOT_FOUND, nullptr},
      {root, u"empty\\..", EFI_SUCCESS, u""},  // but has a parent
      {root, u"..", EFI_INVALID_PARAMETER, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "name " << fs::path(std::u16string(r.name)).string());
    EFI_FILE_PROTOCOL *file = Open(r.from, r.name, EFI_FILE_MODE_READ, r.status);
    // A refused row has no handle to name or close.
    if (!file) continue;
    EXPECT_EQ(NameOf(file), r.found);
    file->Close(file);
  }
  // Names relative to a file handle have no directory to start from.
  EFI_FILE_PROTOCOL *file = Open(services, u"quarn.efi");
  EXPECT_FALSE(Open(file, u"PlatformSupport.plist", EFI_FILE_MODE_READ, EFI_NOT_FOUND));
  EFI_FILE_PROTOCOL *out = nullptr;
  // Only read, read with write, and read with write and create are valid. The three values here
  // are no mode at all, write without read, and create without write.
  for (UINT64 mode : {UINT64{0}, EFI_FILE_MODE_WRITE, EFI_FILE_MODE_READ | EFI_FILE_MODE_CREATE})
    EXPECT_EQ(root->Open(root, &out, u"empty", mode, 0), EFI_INVALID_PARAMETER) << mode;
  EXPECT_EQ(root->Open(root, nullptr, u"empty", EFI_FILE_MODE_READ, 0), EFI_INVALID_PARAMETER);
  file->Close(file);
  services->Close(services);
}

TEST_F(HostDirectoryFsTest, DirectoryReadsOneRecordPerCallAndReportsTheSizeNeeded) {
  EFI_FILE_PROTOCOL *dir = Open(root, u"System\\Library\\CoreServices");
  std::vector<std::u16string> names;
  alignas(8) uint8_t buffer[512];
  for (;;) {
    // This is the size of the record without its name, so the first read of each entry must fail
    // and put the size needed into "size".
    UINTN size = SIZE_OF_EFI_FILE_INFO;  // too small for any name
    EFI_STATUS status = dir->Read(dir, &size, buffer);
    // Success with size 0 is the end of the listing; an entry can't look like that, as its record
    // is never empty.
    if (status == EFI_SUCCESS && size == 0) break;
    ASSERT_EQ(status, EFI_BUFFER_TOO_SMALL);
    UINTN needed = size;
    // The refused read did not move on: this one, with the size just reported, returns the same
    // entry. Otherwise every second name would be missing from the list below.
    ASSERT_EQ(dir->Read(dir, &size, buffer), EFI_SUCCESS);
    auto *info = reinterpret_cast<EFI_FILE_INFO *>(buffer);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(info->Size, needed);
    names.push_back(info->FileName);
    // The name is counted with its terminator: "quarn.efi" adds 2 * 10 = 20 bytes to the fixed
    // part.
    EXPECT_EQ(needed, SIZE_OF_EFI_FILE_INFO + 2 * (names.back().size() + 1));
    if (names.back() == u"quarn.efi") {
      EXPECT_EQ(info->FileSize, 3000u);
      EXPECT_EQ(info->Attribute & EFI_FILE_DIRECTORY, 0u);
    }
    if (names.back() == u"..") EXPECT_NE(info->Attribute & EFI_FILE_DIRECTORY, 0u);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"PlatformSupport.plist", u"quarn.efi"}));
  UINTN size = sizeof buffer;
  EXPECT_EQ(dir->Read(dir, &size, buffer), EFI_SUCCESS);  // still at the end
  EXPECT_EQ(size, 0u);
  UINT64 position;
  // A directory has no byte position to report, and 0 is the only one that can be set.
  EXPECT_EQ(dir->GetPosition(dir, &position), EFI_UNSUPPORTED);
  EXPECT_EQ(dir->SetPosition(dir, 5), EFI_UNSUPPORTED);
  ASSERT_EQ(dir->SetPosition(dir, 0), EFI_SUCCESS);  // restarts the listing
  size = sizeof buffer;
  ASSERT_EQ(dir->Read(dir, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<EFI_FILE_INFO *>(buffer)->FileName), u".");
  dir->Close(dir);

  // The root has no "." or ".." entries.
  size = sizeof buffer;
  // This is the first read on the root handle; the opens made through it have not moved its
  // listing. "System" precedes "empty" because capital S (0x53) sorts below small e (0x65).
  ASSERT_EQ(root->Read(root, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<EFI_FILE_INFO *>(buffer)->FileName), u"System");
}

TEST_F(HostDirectoryFsTest, FileReadsFollowThePosition) {
  EFI_FILE_PROTOCOL *file = Open(root, u"\\System\\Library\\CoreServices\\quarn.efi");
  std::vector<uint8_t> buffer(4096);
  UINTN size = 1000;
  ASSERT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 1000u);
  size = 4096;  // more than is left: a short read, never EFI_BUFFER_TOO_SMALL
  ASSERT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
  // 3000 - 1000 = 2000 bytes were left. The size comes back as the count really read, and index
  // 1999 is the last of them.
  EXPECT_EQ(size, 2000u);
  EXPECT_EQ(buffer[1999], 'q');
  size = 10;
  ASSERT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
  // Exactly at the end a read succeeds with 0 bytes; only a position beyond the end, set below,
  // makes it fail.
  EXPECT_EQ(size, 0u);
  UINT64 position = 0;
  // The reads above left the position at the end already. Moving to 10 first makes the jump that
  // follows visible.
  ASSERT_EQ(file->SetPosition(file, 10), EFI_SUCCESS);
  // All bits set means the end of the file, not a real offset, so the position reads back as 3000.
  ASSERT_EQ(file->SetPosition(file, 0xFFFFFFFFFFFFFFFFull), EFI_SUCCESS);
  ASSERT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 3000u);
  // Setting a position past the end is accepted; the error comes with the next read.
  ASSERT_EQ(file->SetPosition(file, 3001), EFI_SUCCESS);
  size = 10;
  EXPECT_EQ(file->Read(file, &size, buffer.data()), EFI_DEVICE_ERROR);  // past the end
  EXPECT_EQ(file->Write(file, &size, buffer.data()), EFI_ACCESS_DENIED);  // opened for reading only
  EXPECT_EQ(file->Flush(file), EFI_ACCESS_DENIED);
  EFI_FILE_IO_TOKEN token{};
  EXPECT_EQ(file->ReadEx(file, &token), EFI_UNSUPPORTED);
  EXPECT_EQ(file->Revision, EFI_FILE_PROTOCOL_REVISION2);

  // A planned fault fails only the read covering its offset, then is used up.
  simfw::FailReadAt("disk0p2:\\System\\Library\\CoreServices\\quarn.efi", 2500, EFI_DEVICE_ERROR, 1);
  ASSERT_EQ(file->SetPosition(file, 0), EFI_SUCCESS);
  // This read covers offsets 0 to 1999 and misses the fault at 2500; the next one, 2000 to 2999,
  // hits it.
  size = 2000;
  EXPECT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
  size = 1000;
  EXPECT_EQ(file->Read(file, &size, buffer.data()), EFI_DEVICE_ERROR);
  size = 1000;
  // The failed read left the position at 2000, so the same call repeated gets the last 1000 bytes.
  EXPECT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 1000u);
  file->Close(file);

  // The call log has each read with the size asked for and the position it started at.
  std::vector<simfw::CallRecord> reads = simfw::CallsTo("File.Read");
  // Four reads before the planned fault and three after it. Reads that failed are logged too:
  // index 5 is the one the fault hit.
  ASSERT_EQ(reads.size(), 7u);
  EXPECT_EQ(reads[1].args, (std::vector<uint64_t>{4096, 1000}));
  EXPECT_EQ(reads[1].detail, "disk0p2:\\System\\Library\\CoreServices\\quarn.efi");
  EXPECT_EQ(reads[5].status, EFI_DEVICE_ERROR);
}

TEST_F(HostDirectoryFsTest, InformationRecordsReportTheirSizes) {
  EFI_FILE_PROTOCOL *file = Open(root, u"empty");
  alignas(8) uint8_t buffer[512];
  struct Row {
    const EFI_GUID *type;
    UINTN size;
  } rows[] = {
      {&EFI_FILE_INFO_ID, SIZE_OF_EFI_FILE_INFO + 2 * 6},
      {&EFI_FILE_SYSTEM_INFO_ID, SIZE_OF_EFI_FILE_SYSTEM_INFO + 2 * 10},
      {&EFI_FILE_SYSTEM_VOLUME_LABEL_ID, 2 * 10},
  };
  for (const Row &r : rows) {
    UINTN size = 0;
    // A null buffer is fine here because size 0 already makes the call fail, and the size needed
    // comes back.
    EXPECT_EQ(file->GetInfo(file, r.type, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, r.size);
    // One byte short must fail as well, which pins the limit exactly.
    size = r.size - 1;
    EXPECT_EQ(file->GetInfo(file, r.type, &size, buffer), EFI_BUFFER_TOO_SMALL);
    size = sizeof buffer;
    ASSERT_EQ(file->GetInfo(file, r.type, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(size, r.size);
  }
  UINTN size = sizeof buffer;
  ASSERT_EQ(file->GetInfo(file, &EFI_FILE_SYSTEM_INFO_ID, &size, buffer), EFI_SUCCESS);
  auto *system = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(buffer);
  EXPECT_EQ(std::u16string(system->VolumeLabel), u"Velmar HD");
  EXPECT_EQ(system->VolumeSize, volume_->VolumeSize);
  // The free space is the volume size less the plain sum of file lengths, 3000 + 8 + 0, with no
  // rounding up to blocks.
  EXPECT_EQ(system->FreeSpace, volume_->VolumeSize - 3008);
  EXPECT_FALSE(system->ReadOnly);
  size = sizeof buffer;
  // A GUID that names a protocol and not an information record.
  EXPECT_EQ(file->GetInfo(file, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &size, buffer), EFI_UNSUPPORTED);
  file->Close(file);
}

TEST_F(HostDirectoryFsTest, WriteModesCreateWriteAndDelete) {
  const UINT64 rw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, create = rw | EFI_FILE_MODE_CREATE;
  // Write access alone does not create a missing file; that takes the create bit too.
  EXPECT_FALSE(Open(root, u"new.bin", rw, EFI_NOT_FOUND));
  // The directory attribute makes the new entry a directory; the file below is created without it.
  EFI_FILE_PROTOCOL *dir = Open(root, u"Notes", create, EFI_SUCCESS, EFI_FILE_DIRECTORY);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::is_directory(root_ + "/Notes"));
  EFI_FILE_PROTOCOL *file = Open(dir, u"log.txt", create);
  ASSERT_TRUE(file);
  UINTN size = 5;
  ASSERT_EQ(file->Write(file, &size, "hello"), EFI_SUCCESS);
  // Moves to the end, so the next write appends: 5 + 3 = 8 bytes, the position checked further
  // down.
  ASSERT_EQ(file->SetPosition(file, 0xFFFFFFFFFFFFFFFFull), EFI_SUCCESS);
  size = 3;
  ASSERT_EQ(file->Write(file, &size, "!!!"), EFI_SUCCESS);
  EXPECT_EQ(file->Flush(file), EFI_SUCCESS);
  EXPECT_EQ(dir->Write(dir, &size, "x"), EFI_UNSUPPORTED);
  // Closed before the host stream reads the file back.
  file->Close(file);
  std::ifstream in(root_ + "/Notes/log.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello!!!");
  // An existing file opened in create mode is opened, not replaced.
  file = Open(root, u"\\NOTES\\LOG.TXT", create);
  UINT64 position;
  ASSERT_EQ(file->SetPosition(file, ~0ull), EFI_SUCCESS);
  ASSERT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  // Still 8: opening with the create bit kept the old contents.
  EXPECT_EQ(position, 8u);
  EXPECT_FALSE(Open(root, u"bad?name", create, EFI_INVALID_PARAMETER));
  // Delete also closes the handle, so no Close follows it. The file goes before its directory,
  // which is then empty when its turn comes.
  EXPECT_EQ(file->Delete(file), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(root_ + "/Notes/log.txt"));
  EXPECT_EQ(dir->Delete(dir), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(root_ + "/Notes"));
  EFI_FILE_PROTOCOL *kept = Open(root, u"empty");
  // The refusal is a warning, and the handle is closed all the same; a Close after it would use a
  // handle that is gone.
  EXPECT_EQ(kept->Delete(kept), EFI_WARN_DELETE_FAILURE);  // opened for reading only
  EXPECT_TRUE(fs::exists(root_ + "/empty"));

  // A read-only volume refuses every write mode.
  volume_->ReadOnly = true;
  EXPECT_FALSE(Open(root, u"empty", rw, EFI_WRITE_PROTECTED));
  // The file doesn't exist, and the answer is still write-protected: nothing is created.
  EXPECT_FALSE(Open(root, u"other", create, EFI_WRITE_PROTECTED));
}

}  // namespace
