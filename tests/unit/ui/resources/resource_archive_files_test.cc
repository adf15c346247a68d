// Resource archives on the boot volume: paths below a root directory, whole-file reads, and the localized
// and built-in archive directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/firmware_services.h"
#include "lib/pool.h"
#include "sim/host_directory_fs.h"
#include "ui/resources/resource_archive.h"
#include "unit/ui/archive_writer.h"
#include "unit/ui/ui_machine.h"

namespace {

const std::string kLocalized = "System/Library/Caches/com.orvel.korvane/EFILoginLocalizations/";
const std::string kBuiltIn = "usr/standalone/i386/EfiLoginUI/";

class ArchiveFiles : public UiMachine {
 protected:
  bool WithDisplay() override { return false; }
  void SetUp() override {
    UiMachine::SetUp();
    char name[] = "/tmp/efires-test-XXXXXX";
    dir_ = mkdtemp(name);
    std::string error;
    volume_ = HostDirectoryFsCreate(dir_, "disk0p2", &error);
    ASSERT_TRUE(volume_) << error;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(HostDirectoryFsInstall(gFirmware.BootServices, volume_.get(), &handle), EFI_SUCCESS);
    ASSERT_EQ(volume_->FileSystem.Protocol.OpenVolume(&volume_->FileSystem.Protocol, &root_), EFI_SUCCESS);
  }
  void TearDown() override {
    root_->Close(root_);
    EXPECT_EQ(volume_->OpenFiles, 0u) << "every file and directory opened is closed";
    std::filesystem::remove_all(dir_);
    UiMachine::TearDown();
  }
  void Place(const std::string &relative, const std::vector<uint8_t> &bytes) {
    std::filesystem::path path = std::filesystem::path(dir_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }
  static std::string Text(const Archive *archive, const char *name) {
    VOID *data = nullptr;
    UINT64 length = 0;
    if (ArchiveGetData(archive, name, false, &data, &length, false)) return "<none>";
    return std::string(static_cast<const char *>(data), length);
  }

  std::string dir_;
  std::unique_ptr<HostDirectoryVolume> volume_;
  EFI_FILE_PROTOCOL *root_ = nullptr;
};

TEST_F(ArchiveFiles, PathsSkipEmptyComponentsAndCloseEveryDirectory) {
  Place("a/b/c.txt", Bytes("content"));
  for (const char16_t *path : {u"a/b/c.txt", u"/a//b/c.txt", u"//a/b//c.txt"}) {
    EFI_FILE_PROTOCOL *file = nullptr;
    ASSERT_EQ(LWOpenFileAtPathWithRootFile(root_, path, &file), 0u) << simfw::Utf16ToUtf8(path);
    VOID *data = nullptr;
    UINTN size = 0;
    ASSERT_EQ(LWDataFromEfiFile(file, &data, &size), 0);
    EXPECT_EQ(std::string(static_cast<char *>(data), size), "content");
    FreePoolIfAny(data);
    file->Close(file);
    EXPECT_EQ(volume_->OpenFiles, 1u) << "only the root stays open";
  }
}

TEST_F(ArchiveFiles, MissingComponentsAndEmptyPathsFail) {
  Place("a/b/c.txt", Bytes("content"));
  struct Row {
    const char16_t *path;
    const char *log;
  } rows[] = {{u"a/x/c.txt", "Failed to load \"x\" failed"},
              {u"a/b/missing", "Failed to load \"missing\" failed"},
              {u"///", "Failed to load \"///\" failed"}};
  for (const Row &row : rows) {
    simfw::ClearConsoleText();
    EFI_FILE_PROTOCOL *file = reinterpret_cast<EFI_FILE_PROTOCOL *>(1);
    EXPECT_EQ(LWOpenFileAtPathWithRootFile(root_, row.path, &file), 1u);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(Console(), std::string("**** ERROR LWOpenFileAtPathWithRootFile ") + row.log + "\n");
    EXPECT_EQ(volume_->OpenFiles, 1u);
  }
}

TEST_F(ArchiveFiles, EmptyFileHasNoDataAndMakesNoArchive) {
  Place("empty.efires", {});
  EFI_FILE_PROTOCOL *file = nullptr;
  ASSERT_EQ(LWOpenFileAtPathWithRootFile(root_, u"empty.efires", &file), 0u);
  VOID *data = reinterpret_cast<VOID *>(1);
  UINTN size = 5;
  EXPECT_EQ(LWDataFromEfiFile(file, &data, &size), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  Archive *archive = nullptr;
  EXPECT_EQ(ArchiveCreateWithEfiFile(nullptr, file, &archive), 1);
  EXPECT_EQ(archive, nullptr);
  EXPECT_EQ(ConsoleCount("**** ERROR ArchiveCreateWithEfiFile LWDataFromEfiFile returned NULL pointer\n"), 1);
  file->Close(file);
  EXPECT_EQ(LWDataFromEfiFile(nullptr, &data, &size), -1);
  EXPECT_EQ(ConsoleCount("**** ERROR LWDataFromEfiFile file is NULL\n"), 1);
}

TEST_F(ArchiveFiles, LocalizedArchiveComesFirstThenTheBuiltInOne) {
  Place(kBuiltIn + "both.efires", BuildArchive({{"who", Bytes("built-in")}}));
  Place(kLocalized + "both.efires", BuildArchive({{"who", Bytes("localized")}}));
  Place(kBuiltIn + "plain.efires", BuildArchive({{"who", Bytes("plain")}}));
  struct Row {
    const char16_t *name;
    UINTN result;
    const char *who;
    bool localized;
    std::vector<std::string> logs;
  } rows[] = {
      {u"both.efires", 0, "localized", true, {}},
      {u"plain.efires", 0, "plain", false,
       {"Cannot find localized archive plain.efires in /System/Library/Caches/com.orvel.korvane/EFILoginLocalizations/"}},
      {u"none.efires", 2, "<none>", false,
       {"Cannot find localized archive none.efires in /System/Library/Caches/com.orvel.korvane/EFILoginLocalizations/",
        "Cannot find built-in archive none.efires in /usr/standalone/i386/EfiLoginUI/"}},
  };
  for (const Row &row : rows) {
    simfw::ClearConsoleText();
    Archive *archive = nullptr;
    BOOLEAN localized = !row.localized;
    EXPECT_EQ(LWCreateLocalizedArchiveAdv(root_, row.name, &archive, &localized), row.result);
    EXPECT_EQ(Text(archive, "who"), row.who);
    if (row.result == 0) EXPECT_EQ(localized, row.localized);
    for (const std::string &log : row.logs) EXPECT_EQ(ConsoleCount("**** ERROR LWCreateLocalizedArchiveAdv " + log + "\n"), 1) << Console();
    EXPECT_TRUE(archive == nullptr || archive->ownsData);
    ArchiveRelease(archive);
  }
  Archive *archive = nullptr;
  EXPECT_EQ(LWCreateLocalizedArchive(root_, u"plain.efires", &archive), 0u);
  EXPECT_EQ(Text(archive, "who"), "plain");
  ArchiveRelease(archive);

  simfw::ClearConsoleText();
  EXPECT_EQ(LWCreateLocalizedArchiveAdv(root_, u"both.efires", nullptr, nullptr), 1u);
  EXPECT_EQ(LWCreateLocalizedArchiveAdv(root_, nullptr, &archive, nullptr), 1u);
  EXPECT_EQ(Console(), "**** ERROR LWCreateLocalizedArchiveAdv archive is NULL\n"
                       "**** ERROR LWCreateLocalizedArchiveAdv archiveFileName is NULL\n");
}

TEST_F(ArchiveFiles, PathsLongerThanTheirBufferAreNotTried) {
  // 32 units of directory plus a name of 96 leave no room for the NUL.
  std::string name(96, 'n');
  Place(kBuiltIn + name, BuildArchive({{"who", Bytes("long")}}));
  std::u16string wide(name.begin(), name.end());
  Archive *archive = nullptr;
  EXPECT_EQ(LWCreateLocalizedArchiveAdv(root_, wide.c_str(), &archive, nullptr), 2u);
  wide.pop_back();
  Place(kBuiltIn + name.substr(1), BuildArchive({{"who", Bytes("fits")}}));
  EXPECT_EQ(LWCreateLocalizedArchiveAdv(root_, wide.c_str(), &archive, nullptr), 0u);
  EXPECT_EQ(Text(archive, "who"), "fits");
  ArchiveRelease(archive);
}

TEST_F(ArchiveFiles, FromRootWithPathReportsEachFailingStep) {
  Archive *archive = nullptr;
  EXPECT_EQ(ArchiveCreateFromRootWithPath(root_, u"no/such.efires", &archive), 1u);
  EXPECT_EQ(ConsoleCount("**** ERROR ArchiveCreateFromRootWithPath LWOpenFileAtPathWithRootFile(no/such.efires) failed with err: 1\n"), 1)
      << Console();
  EXPECT_EQ(ArchiveCreateFromRootWithPath(root_, u"x", nullptr), 1u);
  EXPECT_EQ(ConsoleCount("**** ERROR ArchiveCreateFromRootWithPath archive is NULL!\n"), 1);
}

}  // namespace
