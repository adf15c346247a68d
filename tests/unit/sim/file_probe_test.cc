// simfw's volume answers every row of the differential probe as EDK2's FAT driver did on OVMF (the table's
// recorded answers, which tests/e2e/test_fsprobe.py checks on OVMF again).
#include "fsprobe/file_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "efi/status_names.h"
#include "sim/host_directory_fs.h"
#include "sim/simfw.h"

namespace {

namespace fs = std::filesystem;

std::string StatusName(EFI_STATUS status) {
  for (const EfiStatusName &n : kEfiStatusNames)
    if (n.Status == status) return n.Name;
  return testing::PrintToString(status);
}

TEST(FileProbeTest, SimfwAnswersEveryRowAsTheFatDriverDid) {
  simfw::Reset();
  std::string root = testing::TempDir() + "fileprobe_" + std::to_string(::getpid());
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root + "/fsprobe.efi") << "probe";  // the probe itself lies at the volume root
  for (const FileProbeFile &f : kFileProbeFiles) {
    fs::path path = fs::path(root) / f.Path;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << f.Text;
  }
  std::string error;
  std::unique_ptr<HostDirectoryVolume> volume = HostDirectoryFsCreate(root, "probe", &error);
  ASSERT_TRUE(volume) << error;
  for (UINTN i = 0; i < kFileProbeRowCount; i++) {
    const FileProbeRow &row = kFileProbeRows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.What);
    FileProbeResult result = RunFileProbeRow(&volume->FileSystem.Protocol, row);
    EXPECT_EQ(StatusName(result.Status), StatusName(row.Status));
    EXPECT_EQ(result.Detail, row.Detail);
  }
  EXPECT_EQ(volume->OpenFiles, 0u) << "a row left a handle open";
  volume.reset();
  fs::remove_all(root);
}

}  // namespace
