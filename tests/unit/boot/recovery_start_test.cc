// The recovery system beside the root: where its loader is found, the "recovery-boot-mode" rules, the
// one-time recovery boot and its disarming, and the special boots the login window asks for.
#include <gtest/gtest.h>

#include <string>

#include "boot/command_line.h"
#include "boot/recovery_start.h"
#include "lib/firmware_services.h"
#include "unit/unlock/unlock_fixture.h"
#include "unlock/recovery_boot.h"
#include "unlock/volume_key.h"

using namespace unlock_fixture;

namespace {

// Variable attribute masks: 7 is non-volatile (1) plus boot-service (2) plus runtime access (4),
// and 6 is the same without the non-volatile bit.
constexpr uint32_t kNv = 7, kVolatile = 6;
const char kRootUuid[] = "5E5E5E5E-1234-5678-9ABC-DEF012345678";

int gRecoveryStarts;
// Returns to its caller, unlike a loader that goes on to start a system, so the tests can see what
// happens after the recovery loader comes back.
EFI_STATUS EFIAPI RecoveryLoaderEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gRecoveryStarts++;
  return EFI_SUCCESS;
}

std::string Variable(const EFI_GUID &guid, const std::u16string &name, uint32_t *attributes = nullptr) {
  simfw::Variable v;
  if (!simfw::FindVariable(guid, name, &v)) return "<none>";
  if (attributes) *attributes = v.attributes;
  return std::string(v.data.begin(), v.data.end());
}
std::string RecoveryBootMode(uint32_t *attributes = nullptr) {
  return Variable(kOrvelBootVariableGuid, u"recovery-boot-mode", attributes);
}

class RecoveryStart : public EncryptedDiskTest {
 protected:
  void SetUp() override {
    EncryptedDiskTest::SetUp();
    gRecoveryStarts = 0;
    gFirmware.ImageHandle = simfw::FirmwareImageHandle();
    simfw::RegisterImage(kRecoveryLoaderPath, RecoveryLoaderEntry);
  }
  void TearDown() override {
    if (gConfigDictionary) FreePlistNode(gConfigDictionary);
    gConfigDictionary = nullptr;
    EncryptedDiskTest::TearDown();
  }

  // Another disk whose single partition serves tree/<name>, holding a recovery loader and a booter
  // configuration that names root_uuid.
  EFI_HANDLE AddRecoveryDisk(uint16_t port, const std::string &name, const std::string &root_uuid) {
    Write(name + "/com.orvel.recovery.boot/quarn.efi", "MZ");
    Write(name + "/com.orvel.boot.R/Library/Preferences/SystemConfiguration/com.orvel.Boot.plist",
          "<plist><dict><key>Root UUID</key><string>" + root_uuid + "</string></dict></plist>");
    auto storage = SimDiskInMemory(512 * kSimBlockSize, "disk" + std::to_string(port));
    std::vector<uint8_t> disk_path = SimSataDiskDevicePath(port);
    SimBlockDevice *partition = AddPartition(storage, disk_path, 1, 64, 256);
    std::string error;
    volumes_.push_back(HostDirectoryFsCreate(Path(name), partition->Name, &error));
    EXPECT_EQ(HostDirectoryFsInstall(gFirmware.BootServices, volumes_.back().get(), &partition->Handle), EFI_SUCCESS);
    return partition->Handle;
  }
  void SetRootUuid(const std::string &uuid) {
    config_text_ = "<plist><dict><key>Root UUID</key><string>" + uuid + "</string></dict></plist>";
    ASSERT_EQ(ParsePlist(config_text_.data(), config_text_.size(), &gConfigDictionary), EFI_SUCCESS);
  }
  EFI_HANDLE ImageDevice(EFI_HANDLE image) { return simfw::LoadedImage(image)->DeviceHandle; }

  std::vector<std::unique_ptr<HostDirectoryVolume>> volumes_;
  std::string config_text_;
};

TEST_F(RecoveryStart, RecoveryBootModeKeepsALockedValue) {
  BuildDisk({}, {});
  // A value that begins with "locked" can be neither replaced nor deleted, so "locked-by-policy"
  // survives a delete. "lock" is too short to match and gives way to "guest".
  struct Row {
    const char *before;  // null: absent
    const char *value;   // null: delete
    const char *after;
  } rows[] = {
      {nullptr, "guest", "guest"},
      {"fde-recovery", "guest", "guest"},
      {"fde-recovery", nullptr, "<none>"},
      {"locked", "guest", "locked"},
      {"locked-by-policy", nullptr, "locked-by-policy"},
      {"lock", "guest", "guest"},
  };
  for (const Row &row : rows) {
    simfw::RemoveVariable(kOrvelBootVariableGuid, u"recovery-boot-mode");
    if (row.before) simfw::PutVariableString(kOrvelBootVariableGuid, u"recovery-boot-mode", kNv, row.before);
    // A null value deletes: length and attributes are then both 0.
    SetRecoveryBootMode(row.value, row.value ? strlen(row.value) : 0, row.value ? kVolatile : 0);
    uint32_t attributes = 0;
    EXPECT_EQ(RecoveryBootMode(&attributes), row.after) << (row.before ? row.before : "absent");
    // Where the new value was taken, its attributes must be the new ones too: "fde-recovery" was
    // stored with 7, and "guest" must end up with 6.
    if (row.value && std::string(row.after) == row.value) EXPECT_EQ(attributes, kVolatile);
  }
}

TEST_F(RecoveryStart, UnencryptedRootWithoutRecoveryPartitionLooksNowhereElse) {
  BuildDisk({}, {});
  // With the flag cleared, the search must not go on to other disks. The one added below would
  // match by "Root UUID", so the empty LoadImage log shows that it was not even tried.
  gBoot.BootFlags &= ~kBootEncryptedRoot;
  AddRecoveryDisk(1, "other", kRootUuid);
  SetRootUuid(kRootUuid);
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(FindRecoveryLoader(&image), EFI_NOT_FOUND);
  EXPECT_TRUE(simfw::CallsTo("LoadImage").empty());
}

TEST_F(RecoveryStart, EncryptedRootUsesTheBooterPartitionFirst) {
  BuildDisk({}, {});
  Write("com.orvel.recovery.boot/quarn.efi", "MZ");
  AddRecoveryDisk(1, "other", kRootUuid);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(FindRecoveryLoader(&image), EFI_SUCCESS);
  EXPECT_EQ(ImageDevice(image), booter_->Handle);
  EXPECT_EQ(simfw::CallsTo("LoadImage").size(), 1u);
  gFirmware.BootServices->UnloadImage(image);
}

TEST_F(RecoveryStart, EncryptedRootFindsTheLoaderOfItsOwnRootOnAnotherDisk) {
  BuildDisk({}, {});
  AddRecoveryDisk(1, "stranger", "00000000-0000-0000-0000-000000000000");
  EFI_HANDLE own = AddRecoveryDisk(2, "own", kRootUuid);
  SetRootUuid(kRootUuid);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(FindRecoveryLoader(&image), EFI_SUCCESS);
  EXPECT_EQ(ImageDevice(image), own);
  // Every other image loaded on the way (the stranger's among them) was unloaded again; the chosen one stays.
  size_t loaded = 0;
  for (const simfw::CallRecord &call : simfw::CallsTo("LoadImage")) loaded += call.status == EFI_SUCCESS;
  std::vector<simfw::CallRecord> unloads = simfw::CallsTo("UnloadImage");
  EXPECT_GE(loaded, 2u);
  EXPECT_EQ(unloads.size(), loaded - 1);
  for (const simfw::CallRecord &call : unloads) {
    EXPECT_EQ(call.status, EFI_SUCCESS);
    EXPECT_NE(call.args[0], reinterpret_cast<uint64_t>(image));
  }
  gFirmware.BootServices->UnloadImage(image);

  // Without a "Root UUID" of its own the boot cannot tell whose loader is whose.
  FreePlistNode(gConfigDictionary);
  gConfigDictionary = nullptr;
  EXPECT_EQ(FindRecoveryLoader(&image), EFI_NOT_FOUND);
}

// The first call finds no loader file and must start nothing. A count of 1 at the end therefore
// belongs to the second call alone.
TEST_F(RecoveryStart, StartRecoverySystemRunsTheLoaderAndReturnsWithItsStatus) {
  BuildDisk({}, {});
  EXPECT_EQ(StartRecoverySystem(), EFI_NOT_FOUND);
  Write("com.orvel.recovery.boot/quarn.efi", "MZ");
  EXPECT_EQ(StartRecoverySystem(), EFI_SUCCESS);
  EXPECT_EQ(gRecoveryStarts, 1);
}

TEST_F(RecoveryStart, ARecoveryLoaderThePlatformRefusesIsNotLeftLoaded) {
  BuildDisk({}, {});
  Write("com.orvel.recovery.boot/quarn.efi", "MZ");
  simfw::DeferImageStart(RecoveryLoaderEntry);
  EXPECT_TRUE(EFI_ERROR(StartRecoverySystem()));
  EXPECT_EQ(gRecoveryStarts, 0);
  for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap()) EXPECT_NE(d.Type, EfiLoaderCode) << "an image was left loaded";
}

TEST_F(RecoveryStart, ArmedRecoveryBootIsDisarmedAfterANormalUnlock) {
  BuildDisk({}, {});
  ASSERT_EQ(ArmRecoveryBoot(nullptr, nullptr, 0, 0), EFI_SUCCESS);
  EXPECT_TRUE(RecoveryBootArmed());
  simfw::Variable option;
  // The option is laid out as 4 bytes of attributes, 2 bytes of path length, the description from
  // offset 6, then the device path. "Recovery OS" has 11 characters and a terminator, 24 bytes in
  // UTF-16, so the path starts at offset 30.
  ASSERT_TRUE(simfw::FindVariable(EFI_GLOBAL_VARIABLE, u"Boot0081", &option));
  EXPECT_EQ(option.attributes, kNv);
  uint32_t active = 0;
  uint16_t path_length = 0;
  memcpy(&active, option.data.data(), 4);
  memcpy(&path_length, option.data.data() + 4, 2);
  EXPECT_EQ(active, 1u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(option.data.data() + 6)), u"Recovery OS");
  ASSERT_EQ(option.data.size(), 30u + path_length);
  // The boot device's path, then the loader's file-path node and the end node.
  EXPECT_EQ(memcmp(option.data.data() + 30, booter_->DevicePath.data(), booter_->DevicePath.size() - 4), 0);
  // The boot path without its 4-byte end node is followed by the file node, whose header is 4
  // bytes as well. The two cancel out, so the file name starts at 30 plus the full size of the
  // boot path.
  std::u16string file(reinterpret_cast<const char16_t *>(option.data.data() + 30 + booter_->DevicePath.size())),
      wanted(kRecoveryLoaderPath);
  EXPECT_EQ(file, wanted);
  uint32_t attributes = 0;
  // BootNext is the 16-bit number 0x0081 with the low byte first. The length is given because the
  // second byte is zero and would otherwise end the string.
  EXPECT_EQ(Variable(EFI_GLOBAL_VARIABLE, u"BootNext", &attributes), std::string("\x81\x00", 2));
  EXPECT_EQ(attributes, kNv);
  EXPECT_EQ(RecoveryBootMode(&attributes), "fde-recovery");
  EXPECT_EQ(attributes, kNv);

  // This outcome stands for an ordinary unlock with no special boot chosen, so the recovery boot
  // is no longer wanted.
  LoginOutcome unlocked = {kLoginOutcomeNone, nullptr};
  HandleLoginOutcome(&unlocked);
  EXPECT_FALSE(RecoveryBootArmed());
  EXPECT_EQ(Variable(EFI_GLOBAL_VARIABLE, u"BootNext"), "<none>");
  EXPECT_EQ(RecoveryBootMode(), "<none>");
  // The option itself stays behind. Disarming removes BootNext and the boot mode, and without
  // BootNext the firmware does not pick the option for the next start.
  EXPECT_NE(Variable(EFI_GLOBAL_VARIABLE, u"Boot0081"), "<none>");
}

TEST_F(RecoveryStart, NoBootNextNoArming) {
  BuildDisk({}, {});
  // The arming must not stop halfway: with BootNext refused, a "recovery-boot-mode" left behind
  // would put the next normal boot into recovery mode.
  simfw::FailSetVariable(u"BootNext");
  ArmRecoveryBoot(nullptr, nullptr, 0, 0);
  EXPECT_FALSE(RecoveryBootArmed());
  EXPECT_EQ(RecoveryBootMode(), "<none>");
}

TEST_F(RecoveryStart, GuestAndPasswordResetStartTheRecoverySystem) {
  struct Row {
    uint32_t code;
    const char *mode;
    const char *log;
    const char *fatal;
  } rows[] = {
      {kLoginOutcomeGuest, "guest", "| ===> BOOT TO GUEST USER\r\n", "ERROR!!! Unable to boot recovery guest mode"},
      {kLoginOutcomePasswordReset, "fde-password-reset", "| ===> BOOT TO FDE RECOVERY\r\n",
       "ERROR!!! Unable to boot recovery OS for FDE recovery"},
  };
  BuildDisk({}, {});
  Write("com.orvel.recovery.boot/quarn.efi", "MZ");
  // Keep the path from BuildDisk, because each run below sets it in gBoot again together with the
  // encrypted-root flag before the outcome is handled.
  EFI_DEVICE_PATH_PROTOCOL *boot_path = gBoot.BootDevicePath;
  for (const Row &row : rows) {
    simfw::ClearConsoleText();
    gRecoveryStarts = 0;
    simfw::Outcome outcome = RunAsImage([&] {
      gBoot.BootDevicePath = boot_path;
      gBoot.BootFlags |= kBootEncryptedRoot;
      LoginOutcome chosen = {row.code, nullptr};
      HandleLoginOutcome(&chosen);
    });
    // The recovery loader ran and came back: nothing is left to boot.
    EXPECT_EQ(gRecoveryStarts, 1) << row.mode;
    ExpectFatal(outcome, row.fatal);
    EXPECT_NE(simfw::ConsoleText().find(row.log), std::string::npos) << row.mode;
    uint32_t attributes = 0;
    EXPECT_EQ(RecoveryBootMode(&attributes), row.mode);
    // A boot started at once needs the mode only until the next power-off, so it is volatile,
    // whereas ArmRecoveryBoot stores it as non-volatile for the next start.
    EXPECT_EQ(attributes, kVolatile);
  }
  gBoot.RootDirectory = nullptr;  // the failure exit gave its memory back
}

TEST_F(RecoveryStart, ShutdownAndRestartOutcomes) {
  BuildDisk({}, {});
  struct Row {
    uint32_t code;
    // A low battery shuts the machine down just as the plain request does; a restart is a warm
    // reset.
    EFI_RESET_TYPE type;
  } rows[] = {{kLoginOutcomeShutdown, EfiResetShutdown}, {kLoginOutcomeShutdownLowBattery, EfiResetShutdown},
              {kLoginOutcomeRestart, EfiResetWarm}};
  for (const Row &row : rows) {
    // Each row ends in a reset of the machine, so the next one begins with fresh firmware and
    // fresh globals.
    simfw::Reset();
    ResetBootGlobals();
    simfw::Outcome outcome = RunAsImage([&] {
      LoginOutcome chosen = {row.code, nullptr};
      HandleLoginOutcome(&chosen);
    });
    EXPECT_EQ(outcome.kind, simfw::Outcome::Reset) << row.code;
    EXPECT_EQ(outcome.reset_type, row.type) << row.code;
  }
  // The resets in the loop discarded the firmware that BuildDisk had installed its disk and volume
  // in. Drop the directory, the devices and the volume here, before the fixture's TearDown runs.
  gBoot.RootDirectory = nullptr;
  devices_.clear();
  booter_volume_.reset();
}

}  // namespace
