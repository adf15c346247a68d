// Opening the boot volume on simfw: which directory becomes the root, the network source, the load options
// and the fatal stops.
#include "boot/volume.h"

#include <cstring>

#include "diag/performance_records.h"
#include "handoff/device_tree.h"
#include "lib/device_path_text.h"
#include "lib/firmware_services.h"
#include "platform/settings.h"
#include "unit/boot/volume_test_support.h"

namespace {

// Runs OpenVolume inside a simulated image and checks what it leaves in gBoot: the root directory
// or load-file protocol, the encrypted-root flag, the boot device path and the load options. A
// test builds a host directory tree or a network device and passes its handle to the image run,
// whose outcome tells a normal return from a fatal Exit. Results that may not outlast the image
// are copied out while it still runs. After a successful open from a volume the test itself closes
// gBoot.RootDirectory.
constexpr char kLoaderDir[] = "System/Library/CoreServices";

// The name of the directory an open file protocol stands for ("" for the volume root).
std::string DirectoryName(EFI_FILE_PROTOCOL *file) {
  // A missing root gets a text of its own, because the empty string already means the top of the
  // volume.
  if (!file) return "<none>";
  // The buffer is read as an EFI_FILE_INFO, whose 64-bit fields need the alignment. The fixed part
  // takes 80 bytes, which leaves 432 for the name and its terminator.
  alignas(8) uint8_t buffer[512];
  UINTN size = sizeof buffer;
  if (file->GetInfo(file, &EFI_FILE_INFO_ID, &size, buffer) != EFI_SUCCESS) return "<no info>";
  return simfw::Utf16ToUtf8(reinterpret_cast<EFI_FILE_INFO *>(buffer)->FileName);
}

std::string PathText(const EFI_DEVICE_PATH_PROTOCOL *path) {
  CHAR16 *text = DevicePathToText(path);
  std::string out = simfw::Utf16ToUtf8(text);
  gFirmware.BootServices->FreePool(text);
  return out;
}

// Writes each unit low byte first, so "-v" becomes 2D 00 76 00. No terminator is added, which lets
// a test pass options that lack one.
std::vector<uint8_t> Utf16Bytes(const std::u16string &text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) bytes.insert(bytes.end(), {uint8_t(c), uint8_t(c >> 8)});
  return bytes;
}

class VolumeTest : public BootVolumeTest {
 protected:
  // OpenVolume as the boot runs it; what it left behind is read before the run ends.
  simfw::Outcome Open(EFI_HANDLE device, const std::u16string &loader = u"\\System\\Library\\CoreServices\\quarn.efi",
                      const std::vector<uint8_t> *options = nullptr) {
    // Text from an earlier run would otherwise show up in this run's console checks.
    simfw::ClearConsoleText();
    return RunAsImage(
        [&] {
          OpenVolume();
          root_name_ = DirectoryName(gBoot.RootDirectory);
          // A network test makes no volume, so there is nothing to count and the result is 0.
          open_files_ = volume_ ? volume_->OpenFiles : 0;
          // Copies the text, since the test may free the tracked memory behind it, and keeps a
          // null pointer apart from an empty string.
          options_ = gBoot.LoadOptions ? std::u16string(gBoot.LoadOptions) : u"<null>";
        },
        device, loader, options);
  }
  std::string root_name_;
  size_t open_files_ = 0;
  std::u16string options_;
};

TEST_F(VolumeTest, TheRootDirectoryIsTheVolumeABooterDirectoryOrTheLoadersOwn) {
  struct Row {
    const char *what;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::u16string loader;
    const char *root;
    bool encrypted;
  } rows[] = {
      {"plain volume", {}, {}, u"\\System\\Library\\CoreServices\\quarn.efi", "", false},
      {"kernel at the root wins over booter directories", {"com.orvel.boot.R", "com.orvel.boot.P"},
       {"System/Library/Kernels/kernel"}, u"\\System\\Library\\CoreServices\\quarn.efi", "", false},
      {"booter directories", {"com.orvel.boot.R", "com.orvel.boot.P"}, {}, u"\\System\\Library\\CoreServices\\quarn.efi",
       "com.orvel.boot.P", true},
      {"booter directory over a key file", {"com.orvel.boot.S"}, {"System/Library/CoreServices/EncryptedRoot.plist.wipekey"},
       u"\\System\\Library\\CoreServices\\quarn.efi", "com.orvel.boot.S", true},
      {"key file beside the loader", {}, {"System/Library/CoreServices/EncryptedRoot.plist.wipekey"},
       u"\\System\\Library\\CoreServices\\quarn.efi", "CoreServices", true},
      {"key file beside a loader named with slashes", {}, {"System/Library/CoreServices/EncryptedRoot.plist.wipekey"},
       u"/System/Library/CoreServices/quarn.efi", "CoreServices", true},
      {"key file elsewhere", {}, {"EncryptedRoot.plist.wipekey"}, u"\\System\\Library\\CoreServices\\quarn.efi", "", false},
      // The loader's directory is the volume root itself: no empty name is opened.
      {"loader at the top, key file there too", {}, {"EncryptedRoot.plist.wipekey"}, u"\\quarn.efi", "", true},
      {"loader at the top, no key file", {}, {}, u"\\quarn.efi", "", false},
      {"relative loader path is not probed", {}, {"System/Library/CoreServices/EncryptedRoot.plist.wipekey"},
       u"System\\Library\\CoreServices\\quarn.efi", "", false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove_all(tree_);
    Mkdir(kLoaderDir);
    Write("System/Library/CoreServices/quarn.efi", "loader");
    for (const std::string &d : r.dirs) Mkdir(d);
    for (const std::string &f : r.files) Write(f, "x");
    ResetBootGlobals();
    DTForgetStorage();
    ASSERT_EQ(DTInit(), EFI_SUCCESS);
    simfw::Outcome outcome = Open(AddVolume(), r.loader);
    EXPECT_EQ(outcome.kind, simfw::Outcome::Returned) << simfw::ConsoleText();
    EXPECT_EQ(root_name_, r.root);
    // Only a booter directory tells the kernel through "/chosen".
    DTNode *chosen = DTLookup("/chosen", false);
    EXPECT_EQ(chosen && DTFindProperty(chosen, "bootroot-active"), std::string(r.root).rfind("com.orvel.boot.", 0) == 0);
    DTFree();
    EXPECT_EQ((gBoot.BootFlags & kBootEncryptedRoot) != 0, r.encrypted);
    EXPECT_EQ(gBoot.LoadFile, nullptr);
    EXPECT_EQ(open_files_, 1u);  // the root directory alone
    EXPECT_EQ(simfw::ConsoleText().find("WARNING"), std::string::npos);
    gBoot.RootDirectory->Close(gBoot.RootDirectory);
  }
}

TEST_F(VolumeTest, ItLogsTheBootDeviceAndFilePathAndMarksThePhase) {
  simfw::PutVariable(kOrvelBootVariableGuid, u"efiboot-perf-record",
                     EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
  EFI_HANDLE device = AddVolume();
  std::vector<std::string> marks;
  std::string expected;
  simfw::ClearConsoleText();
  simfw::Outcome outcome = RunAsImage(
      [&] {
        PerfInit(nullptr, 0);
        OpenVolume();
        UINT32 address = 0, size = 0;
        PerfGetBootArgsRange(&address, &size);
        // The range is given as 32-bit numbers. With an address of 0 the header is never read,
        // because the loop tests the address first, and the list of marks stays empty.
        const uint8_t *base = reinterpret_cast<const uint8_t *>(uintptr_t(address));
        const PerfBuffer *header = reinterpret_cast<const PerfBuffer *>(base);
        size_t offset = sizeof(PerfBuffer);
        for (uint32_t i = 0; address && i < header->RecordCount; i++) {
          const PerfRecord *record = reinterpret_cast<const PerfRecord *>(base + offset);
          marks.emplace_back(reinterpret_cast<const char *>(record + 1));
          // Records follow the header without an index. Each is a PerfRecord and then
          // TextAreaLength bytes of text, so both sizes are needed to reach the next one.
          offset += sizeof(PerfRecord) + record->TextAreaLength;
        }
        PerfStop();
        // Built inside the run, while the image whose file path it prints is still loaded.
        expected = "efiboot loaded from device: " + PathText(gBoot.BootDevicePath) +
                   "\r\nboot file path: " + PathText(gBoot.LoadedImage->FilePath) + "\r\n";
        gBoot.RootDirectory->Close(gBoot.RootDirectory);
      },
      device);
  EXPECT_EQ(outcome.kind, simfw::Outcome::Returned);
  EXPECT_EQ(marks, (std::vector<std::string>{"Start OpenVolume", "End OpenVolume"}));
  ASSERT_TRUE(gBoot.BootDevicePath);
  // Compares pointers: the boot path is the very one installed on the device handle, not a copy.
  EXPECT_EQ(gBoot.BootDevicePath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(volume_path_.data()));
  EXPECT_EQ(simfw::ConsoleText(), expected);
  // The expected text comes from the same converter as the log, so this checks against a fixed
  // string that the loader's path is really in it.
  EXPECT_NE(expected.find("\\System\\Library\\CoreServices\\quarn.efi"), std::string::npos) << expected;
}

TEST_F(VolumeTest, ANetworkDeviceLeavesTheLoadFileProtocolAndNoRoot) {
  Write("quarn.efi", "loader");
  EFI_HANDLE device = AddNetwork();
  simfw::Outcome outcome = Open(device, u"\\quarn.efi");
  EXPECT_EQ(outcome.kind, simfw::Outcome::Returned) << simfw::ConsoleText();
  // A network boot is recognised by LoadFile being set and the root being null, the reverse of
  // what a volume leaves.
  EXPECT_EQ(gBoot.LoadFile, Network());
  EXPECT_EQ(gBoot.RootDirectory, nullptr);
  EXPECT_EQ(gBoot.BootFlags & kBootEncryptedRoot, 0u);
  EXPECT_NE(PathText(gBoot.BootDevicePath).find("Mac(020000564C4D)"), std::string::npos)
      << PathText(gBoot.BootDevicePath);
}

// Even without options LoadOptions must point at an empty string, since Open reports a null
// pointer as "<null>", which no row expects.
TEST_F(VolumeTest, LoadOptionsLoseLeadingTabsAndBlanksAndAreAlwaysTerminated) {
  EFI_HANDLE device = AddVolume();
  std::vector<uint8_t> odd = Utf16Bytes(u"-v");
  // Makes five bytes, 2D 00 76 00 78. Only the two whole units count and the last byte is dropped.
  odd.push_back('x');  // half a unit at the end
  std::vector<uint8_t> unterminated = Utf16Bytes(u" -s");
  std::vector<uint8_t> blanks = Utf16Bytes(u"\t \t  ");
  std::vector<uint8_t> one_byte = {' '};
  std::vector<uint8_t> tabs = Utf16Bytes(u"\t\t-x debug=0x144");
  tabs.insert(tabs.end(), {0, 0});
  struct Row {
    const char *what;
    const std::vector<uint8_t> *bytes;
    std::u16string expected;
  } rows[] = {
      {"none", nullptr, u""},
      {"leading tabs", &tabs, u"-x debug=0x144"},
      {"odd size", &odd, u"-v"},
      {"no NUL of its own", &unterminated, u"-s"},
      {"nothing but blanks", &blanks, u""},
      {"a single byte", &one_byte, u""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    simfw::Outcome outcome = Open(device, u"\\System\\Library\\CoreServices\\quarn.efi", r.bytes);
    EXPECT_EQ(outcome.kind, simfw::Outcome::Returned) << simfw::ConsoleText();
    EXPECT_EQ(options_, r.expected);
    gBoot.RootDirectory->Close(gBoot.RootDirectory);
    // The rows share one machine and volume, so what a run allocated is released here, after
    // options_ has taken its copy.
    FreeAllTracked();
  }
}

// A file system that cannot open its volume.
EFI_STATUS EFIAPI BrokenOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **) { return EFI_DEVICE_ERROR; }

TEST_F(VolumeTest, EachMissingPieceStopsTheBootWithItsMessage) {
  EFI_HANDLE volume = AddVolume();
  // A disk's handle with a device path and nothing to read files with.
  std::vector<uint8_t> bare_path = SimSataDiskDevicePath(3);
  EFI_HANDLE bare = nullptr;
  ASSERT_EQ(gFirmware.BootServices->InstallProtocolInterface(&bare, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                             EFI_NATIVE_INTERFACE, bare_path.data()),
            EFI_SUCCESS);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL broken_fs = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, BrokenOpenVolume};
  std::vector<uint8_t> broken_path = SimSataDiskDevicePath(4);
  EFI_HANDLE broken = nullptr;
  ASSERT_EQ(gFirmware.BootServices->InstallProtocolInterface(&broken, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                             EFI_NATIVE_INTERFACE, broken_path.data()),
            EFI_SUCCESS);
  ASSERT_EQ(gFirmware.BootServices->InstallProtocolInterface(&broken, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                         EFI_NATIVE_INTERFACE, &broken_fs),
            EFI_SUCCESS);

  struct Row {
    const char *message;
    EFI_HANDLE device;
    std::function<void()> before;
  } rows[] = {
      {"Can not retrieve a LoadedImageProtocol handle for ImageHandle\r\n", volume,
       [] {
         gFirmware.BootServices->UninstallProtocolInterface(gFirmware.ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                        simfw::LoadedImage(gFirmware.ImageHandle));
       }},
      {"Can not find a DevicePath handle for LoadedImage->DeviceHandle\r\n", nullptr, [] {}},
      {"Can't get a FileSystem or LoadFile handle for boot volume\r\n", bare, [] {}},
      {"Can't open booter's root volume\r\n", broken, [] {}},
      {"Could not get boot args\r\n", volume,
       [] {
         FreeTrackedPool(AllocateTrackedPool(8));  // a free tag, so that only the copy itself needs memory
         simfw::FailAllocatePool(1, 1000);
       }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.message);
    simfw::ClearConsoleText();
    ResetBootGlobals();
    simfw::Outcome outcome = RunAsImage(
        [&] {
          r.before();
          OpenVolume();
        },
        r.device);
    simfw::ClearFaults();
    ExpectFatal(outcome, r.message);
    EXPECT_EQ(volume_->OpenFiles, 0u);
  }
}

}  // namespace
