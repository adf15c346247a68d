// The R/P/S choice among the booter directories, on a host tree.
#include "boot/booter_directory.h"

#include "unit/boot/volume_test_support.h"

namespace {

// The name comes from the file's own info record, so the test sees which directory was really
// opened. GetInfo takes the buffer's capacity in `size`, and alignas(8) suits the record's 64-bit
// fields.
std::string DirectoryName(EFI_FILE_PROTOCOL *file) {
  alignas(8) uint8_t buffer[512];
  UINTN size = sizeof buffer;
  if (file->GetInfo(file, &EFI_FILE_INFO_ID, &size, buffer) != EFI_SUCCESS) return "<no info>";
  return simfw::Utf16ToUtf8(reinterpret_cast<EFI_FILE_INFO *>(buffer)->FileName);
}

class BooterDirectoryTest : public BootVolumeTest {};

// The order is a ring, R to P to S and back to R: of two neighbours the later wins, so P beats R,
// S beats P, and R beats S. With all three present the ring has no end, and R is taken.
TEST_F(BooterDirectoryTest, TheRingChoosesTheDirectoryWrittenLast) {
  struct Row {
    bool r, p, s;
    const char *chosen;  // null: none
  } rows[] = {
      {true, true, true, "com.orvel.boot.R"},  {true, true, false, "com.orvel.boot.P"},
      {true, false, true, "com.orvel.boot.R"}, {true, false, false, "com.orvel.boot.R"},
      {false, true, true, "com.orvel.boot.S"}, {false, true, false, "com.orvel.boot.P"},
      {false, false, true, "com.orvel.boot.S"}, {false, false, false, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "R " << row.r << " P " << row.p << " S " << row.s);
    // Directories left by the previous row would change the choice.
    std::filesystem::remove_all(tree_);
    Mkdir("");
    if (row.r) Mkdir("com.orvel.boot.R");
    if (row.p) Mkdir("com.orvel.boot.P");
    if (row.s) Write("com.orvel.boot.S/Library/quarn.efi", "x");
    AddVolume();
    EFI_FILE_PROTOCOL *root = OpenRoot();
    simfw::ClearConsoleText();
    // A non-null start value shows that failure itself stores null.
    EFI_FILE_PROTOCOL *chosen = reinterpret_cast<EFI_FILE_PROTOCOL *>(1);
    EFI_STATUS status = SelectBooterDirectory(root, &chosen);
    if (row.chosen) {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(DirectoryName(chosen), row.chosen);
      EXPECT_EQ(volume_->OpenFiles, 2u);  // the root and the chosen one: the others were closed
      chosen->Close(chosen);
    } else {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_EQ(chosen, nullptr);
    }
    const bool all = row.r && row.p && row.s;
    // The warning belongs to the full ring only; every other row must print nothing.
    EXPECT_EQ(simfw::ConsoleText(), all ? "WARNING: all of R,P,S exist: booting from 'R'\r\n" : "");
    root->Close(root);
    EXPECT_EQ(volume_->OpenFiles, 0u);
  }
}

}  // namespace
