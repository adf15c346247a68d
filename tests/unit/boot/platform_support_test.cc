// The platform-support list: which boards it admits, where it is read from, and the stop of a boot on a board
// it does not list.
#include "boot/platform_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/boot_globals.h"
#include "boot/options.h"
#include "efi/device_path.h"
#include "options_machine.h"
#include "platform/settings.h"
#include "sim/maker_protocols.h"

// The loader's real entry point, which the boot tests run as an image. It is declared outside the
// unnamed namespace and with C linkage, or the name would not link to the loader's function.
extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE, EFI_SYSTEM_TABLE *);

namespace {

// The list stands beside a loader in this directory. For a loader that runs from elsewhere it is
// the list that counts when there is none beside that loader.
constexpr char kBeside[] = "System\\Library\\CoreServices\\PlatformSupport.plist";

// Identifiers go into the XML unescaped, so they must not contain characters such as "<" or "&".
std::string BoardList(const std::vector<std::string> &ids) {
  std::string text = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n  <key>SupportedBoardIds</key>\n  <array>\n";
  for (const std::string &id : ids) text += "    <string>" + id + "</string>\n";
  return text + "  </array>\n</dict>\n</plist>\n";
}

using PlatformSupport = OptionsMachine;

TEST_F(PlatformSupport, WhichBoardsTheListAdmits) {
  const std::string listed = BoardList({"Board-11111111", "Board-3F1A0C21"});
  // No list at all admits every board, but a list that is there and cannot be used gives
  // EFI_NOT_FOUND, not EFI_UNSUPPORTED. A name that begins with "VMM" passes whatever the file
  // holds: "VMM-x" succeeds with "<plist>", which on its own does not parse. Elements that are not
  // strings are passed over and do not end the search.
  struct Row {
    const char *what;
    const char *file;  // null: no list at all
    const char *board;
    EFI_STATUS status;
  } rows[] = {
      {"listed", listed.c_str(), "Board-3F1A0C21", EFI_SUCCESS},
      {"not listed", listed.c_str(), "Board-22222222", EFI_UNSUPPORTED},
      {"a prefix of a listed one", listed.c_str(), "Board-3F1A0C2", EFI_UNSUPPORTED},
      {"case differs", listed.c_str(), "board-3f1a0c21", EFI_UNSUPPORTED},
      {"unknown board", listed.c_str(), nullptr, EFI_UNSUPPORTED},
      {"virtual machine", listed.c_str(), "VMM", EFI_SUCCESS},
      {"virtual machine, longer name", "<plist>", "VMM-x", EFI_SUCCESS},
      {"no list", nullptr, "Board-22222222", EFI_SUCCESS},
      {"no array", "<plist><dict><key>SupportedBoardIds</key><string>Board-22222222</string></dict></plist>",
       "Board-22222222", EFI_NOT_FOUND},
      {"no key", "<plist><dict><key>Other</key><array/></dict></plist>", "Board-22222222", EFI_NOT_FOUND},
      {"elements of other kinds", "<plist><dict><key>SupportedBoardIds</key><array><integer>1</integer>"
       "<data>Qm9hcmQtMjIyMjIyMjI=</data><string>Board-22222222</string></array></dict></plist>",
       "Board-22222222", EFI_SUCCESS},
      {"does not parse", "<plist><dict><key>SupportedBoardIds</key><array><string>Board-22222222", "Board-22222222",
       EFI_NOT_FOUND},
      {"empty file", "", "Board-22222222", EFI_NOT_FOUND},
  };
  // One mount serves all rows: the volume reads the host directory, so files written later are
  // seen through it.
  MountVolume();
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    // Empty the directory first, or the "no list" row would find the file of the row before it.
    // The directory itself has to exist again because it is the root of the mounted volume.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A null file means that none is written, which is not the same case as a file without usable
    // content.
    if (r.file) WriteFile(kBeside, r.file);
    EXPECT_EQ(CheckPlatformSupport(r.board), r.status);
  }
}

TEST_F(PlatformSupport, TheListBesideTheLoaderComesFirst) {
  // The two lists have no board in common, so the answer for each board tells which list was read.
  WriteFile("System\\Library\\CoreServices\\PlatformSupport.plist", BoardList({"Board-00000001"}));
  WriteFile("com.orvel.boot.R\\PlatformSupport.plist", BoardList({"Board-00000002"}));
  MountVolume(u"\\com.orvel.boot.R\\quarn.efi");
  EXPECT_EQ(CheckPlatformSupport("Board-00000002"), EFI_SUCCESS);
  // The lists are not merged: with one beside the loader, a board named only in the system's list
  // is refused.
  EXPECT_EQ(CheckPlatformSupport("Board-00000001"), EFI_UNSUPPORTED);
  // Without one beside it, the system's list counts.
  std::filesystem::remove(std::filesystem::path(dir_) / "com.orvel.boot.R" / "PlatformSupport.plist");
  // The same board is now admitted without a new mount, so the choice of list is made at each
  // check.
  EXPECT_EQ(CheckPlatformSupport("Board-00000001"), EFI_SUCCESS);
}

// A loader in a subdirectory of the server: its configuration and its list are asked for once each, beside it,
// and win over the configuration the load options name and the system's list.
TEST_F(PlatformSupport, ANetworkLoaderInASubdirectoryReadsTheFilesBesideIt) {
  WriteFile("images\\lab\\com.orvel.Boot.plist", "<plist><dict><key>Kernel Flags</key><string>-beside</string></dict></plist>");
  WriteFile("images\\lab\\other.plist", "<plist><dict><key>Kernel Flags</key><string>-other</string></dict></plist>");
  WriteFile("images\\lab\\PlatformSupport.plist", BoardList({"Board-00000002"}));
  MountNetwork(u"\\images\\lab\\quarn.efi");
  simfw::ClearCallLog();
  ASSERT_EQ(ProcessOptions(gBoot.LoadFile, nullptr, u"quarn.efi config=other"), EFI_SUCCESS);
  EXPECT_TRUE(gBoot.BootFlags & kBootNetwork);
  EXPECT_STREQ(gBoot.KernelCommandLine, "config=other -beside");
  EXPECT_EQ(CheckPlatformSupport("Board-00000001"), EFI_UNSUPPORTED);
  EXPECT_EQ(CheckPlatformSupport("Board-00000002"), EFI_SUCCESS);
  EXPECT_THAT(NetworkNamesAsked(), testing::ElementsAre("net0:\\images\\lab\\com.orvel.Boot.plist",
                                                        "net0:\\images\\lab\\PlatformSupport.plist"));
}

// ---- The stop, inside a whole boot ----

class UnsupportedPlatformBoot : public OptionsMachine {
 protected:
  // The loader started from the volume with these load options, on a board the list does not name.
  simfw::Outcome Boot(const std::u16string &options) {
    // The file names only Board-11111111 while HW_BID says Board-22222222; this mismatch is what
    // stops the boot.
    WriteFile(kBeside, BoardList({"Board-11111111"}));
    simfw::PutVariableString(kOrvelFirmwareVariableGuid, u"HW_BID", EFI_VARIABLE_BOOTSERVICE_ACCESS, "Board-22222222");
    simfw::InstallMakerProtocols({.console_mode = EfiConsoleControlScreenText});
    std::string error;
    // The volume is kept in a member because the loader reads from it for as long as the image
    // runs.
    volume_ = HostDirectoryFsCreate(dir_, "disk0p2", &error);
    EXPECT_TRUE(volume_) << error;
    EFI_HANDLE device = nullptr;
    EXPECT_EQ(HostDirectoryFsInstall(simfw::BootServices(), volume_.get(), &device), EFI_SUCCESS);
    // The path goes on the handle that already carries the file system, and the image is then
    // created with that handle as its device. The firmware stores the pointer and not a copy, so
    // kDevicePath has static storage.
    EXPECT_EQ(simfw::BootServices()->InstallProtocolInterface(&device, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                              EFI_NATIVE_INTERFACE, kDevicePath),
              EFI_SUCCESS);
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(simfw::CreateImage(efi_main, &image, device, kLoaderPath), EFI_SUCCESS);
    simfw::SetLoadOptions(image, options);
    // Clear the text just before the start, so that console_ holds only what this run printed.
    simfw::ClearConsoleText();
    simfw::Outcome outcome = simfw::RunImage(image);
    console_ = simfw::ConsoleText();
    // The loader leaves its root directory open for the kernel's time; close it for the host.
    if (gBoot.RootDirectory) gBoot.RootDirectory->Close(gBoot.RootDirectory);
    // Forget the closed directory so that nothing closes it a second time.
    gBoot.RootDirectory = nullptr;
    return outcome;
  }
  // A SATA disk's first partition.
  static inline uint8_t kDevicePath[] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 0x1F,
                                         END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  std::string console_;
};

TEST_F(UnsupportedPlatformBoot, ShutsTheMachineDownAfterThirtySeconds) {
  simfw::Outcome outcome = Boot(u"quarn.efi");
  // The run has to end in a reset; a loader that returned would give Outcome::Exit, and the fields
  // checked below would mean nothing.
  ASSERT_EQ(outcome.kind, simfw::Outcome::Reset) << simfw::OutcomeKindName(outcome.kind) << "\n" << console_;
  EXPECT_EQ(outcome.reset_type, EfiResetShutdown);
  EXPECT_EQ(outcome.status, EFI_SUCCESS);
  // Simulated time, not the test's own. The upper bound leaves ten seconds for the rest of the
  // boot while still catching a wait that is done twice.
  EXPECT_GE(outcome.time_us, 30'000'000u);
  EXPECT_LT(outcome.time_us, 40'000'000u);
  // The match stops after "Reason: ", so the wording of the reason itself is not fixed by this
  // test.
  EXPECT_NE(console_.find("\r\n***********************************************************\r\n"
                          "This version of Velmar is not supported on this platform!\r\n"
                          "***********************************************************\r\n"
                          "Reason: "),
            std::string::npos)
      << console_;
}

// Volume and board are the same as in the shutdown test and only the load option differs. The
// loader gets past the check and comes back with an exit, and the message must not appear at all.
TEST_F(UnsupportedPlatformBoot, NoCompatCheckBootsOn) {
  simfw::Outcome outcome = Boot(u"quarn.efi -no_compat_check");
  EXPECT_EQ(outcome.kind, simfw::Outcome::Exit) << simfw::OutcomeKindName(outcome.kind) << "\n" << console_;
  EXPECT_EQ(console_.find("not supported on this platform"), std::string::npos) << console_;
}

}  // namespace
