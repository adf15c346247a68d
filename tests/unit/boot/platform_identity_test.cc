// The entry point's platform steps on simfw: identity variables repaired from the ROM, EPID provisioning, the
// OS information and the background colour.
#include "boot/platform_identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "boot/boot_globals.h"
#include "common/maker_protocols.h"
#include "options_machine.h"
#include "platform/console_connect.h"
#include "platform/os_info.h"
#include "platform/settings.h"
#include "platform/ui_theme.h"

namespace {

// Boot-service and runtime access without EFI_VARIABLE_NON_VOLATILE: a variable with these
// attributes lives in memory and is gone after a power cycle. The tests compare repaired variables
// with exactly this mask, so a repair that wrote to flash would fail them.
constexpr uint32_t kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The ROM is part of the machine's configuration, so a changed rom_ counts only once the fixture
// has been set up again. UnsignedRom does both steps; a test that skips it runs with rom_ still
// empty.
class PlatformIdentity : public OptionsMachine {
 protected:
  simfw::MachineConfig Machine() override {
    simfw::MachineConfig config;
    config.processor.rom = rom_;
    return config;
  }
  // A ROM without the maker's signature: the identifier at offset 1, the serial slots from offset 8.
  void UnsignedRom(const std::vector<std::string> &slots) {
    // The bytes that no slot overwrites stay 0xFF. That is how an unused slot looks, so passing no
    // slots at all must lead to no serial.
    rom_.assign(256, 0xFF);
    const uint8_t id[6] = {0x0C, 0x4D, 0xE9, 0x21, 0x07, 0x5A};
    std::copy(id, id + 6, rom_.begin() + 1);
    // Slots are 18 bytes apart, so the four start at offsets 8, 26, 44 and 62. A string longer
    // than 18 bytes would run into the next slot.
    for (size_t i = 0; i < slots.size(); i++) std::copy(slots[i].begin(), slots[i].end(), rom_.begin() + 8 + 18 * i);
    // Restart the machine so that it picks up the new ROM; variables a test wants to exist
    // beforehand must be put in after this.
    TearDown();
    SetUp();
  }
  // An absent variable gives nullopt and leaves *attributes as it was. The data is copied by
  // length, so zero bytes and values that are not text come through whole.
  std::optional<std::string> Variable(const std::u16string &name, uint32_t *attributes = nullptr) {
    simfw::Variable v;
    if (!simfw::FindVariable(kOrvelFirmwareVariableGuid, name, &v)) return std::nullopt;
    if (attributes) *attributes = v.attributes;
    return std::string(v.data.begin(), v.data.end());
  }
  std::vector<uint8_t> rom_;
};

// UnsignedRom is not called here, and neither variable may appear after the repair.
TEST_F(PlatformIdentity, ASignedRomNeedsNoRepair) {
  RepairPlatformIdentity();
  EXPECT_FALSE(Variable(u"ROM"));
  EXPECT_FALSE(Variable(u"MLB"));
}

TEST_F(PlatformIdentity, TheNewestSerialSlotBecomesTheBoardSerial) {
  // Each string is 18 bytes, a full slot. The serial ends at the first blank, so "q" or
  // "stuvwxyzab" behind it must not reach MLB; d has no blank and ends with its slot.
  const std::string a = "VLM00000000000A1 q", b = "VLM0000000000B22 r", c = "VLMC333 stuvwxyzab", d = "VLM44444444444444D";
  struct Row {
    const char *what;
    std::vector<std::string> slots;
    std::optional<std::string> serial;
  } rows[] = {
      {"one slot", {a}, "VLM00000000000A1"},
      {"two slots", {a, b}, "VLM0000000000B22"},
      {"three slots", {a, b, c}, "VLMC333"},
      {"all four, the last without a blank", {a, b, c, d}, d},
      {"none", {}, std::nullopt},
  };
  // The last filled slot wins. With {a, b, c} the slot at offset 44 holds "VLMC333 stuvwxyzab",
  // which gives "VLMC333", and the slot at 62 is still 0xFF. Every row restarts the machine, so no
  // row sees the variables of the one before.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    UnsignedRom(r.slots);
    RepairPlatformIdentity();
    uint32_t attributes = 0;
    EXPECT_EQ(Variable(u"MLB", &attributes), r.serial);
    // Without a serial the lookup leaves attributes at 0, so there is nothing to compare in the
    // "none" row.
    if (r.serial) EXPECT_EQ(attributes, kVolatile);
    // The identifier does not depend on the serial: ROM is expected in every row, even where MLB
    // stays absent.
    EXPECT_EQ(Variable(u"ROM", &attributes), std::string("\x0C\x4D\xE9\x21\x07\x5A", 6));
    EXPECT_EQ(attributes, kVolatile);
  }
}

TEST_F(PlatformIdentity, VariablesThatCanBeReadAreKept) {
  UnsignedRom({"VLM00000000000A1 q"});
  // Both values differ from what the ROM would give and are non-volatile, so an overwrite would
  // show in the value.
  simfw::PutVariableString(kOrvelFirmwareVariableGuid, u"ROM", kVolatile | EFI_VARIABLE_NON_VOLATILE, "abcdef");
  simfw::PutVariableString(kOrvelFirmwareVariableGuid, u"MLB", kVolatile | EFI_VARIABLE_NON_VOLATILE, "VLM-KEPT");
  RepairPlatformIdentity();
  EXPECT_EQ(Variable(u"ROM"), "abcdef");
  EXPECT_EQ(Variable(u"MLB"), "VLM-KEPT");
  // Equal values alone would not reveal a rewrite with the same content, so the call log must be
  // empty too. PutVariableString does not show up in that log.
  EXPECT_TRUE(simfw::CallsTo("SetVariable").empty());
}

// ---- EPID provisioning and the OS information ----

int gConnectAllCalls = 0;
// The number of calls is what the test observes of provisioning: a board that is skipped leaves it
// unchanged.
EFI_STATUS EFIAPI CountConnectAll() {
  gConnectAllCalls++;
  return EFI_SUCCESS;
}
ORVEL_CONSOLE_CONNECT_PROTOCOL gConsoleConnect = {1, nullptr, OrvelUnusedService, CountConnectAll};

using PlatformSteps = OptionsMachine;

TEST_F(PlatformSteps, EpidIsProvisionedOnListedBoardsThatLackIt) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(simfw::BootServices()->InstallProtocolInterface(&handle, &gOrvelConsoleConnectProtocolGuid,
                                                            EFI_NATIVE_INTERFACE, &gConsoleConnect),
            EFI_SUCCESS);
  // The counter is a global that outlives a test, so it starts from zero here.
  gConnectAllCalls = 0;
  // A board that is not listed and an unknown (null) board must both leave the consoles alone.
  // They come first, while the count is still zero.
  ProvisionEpidIfNeeded("Board-22222222");
  ProvisionEpidIfNeeded(nullptr);
  EXPECT_EQ(gConnectAllCalls, 0);
  ProvisionEpidIfNeeded("Board-3F1A0C21");
  EXPECT_EQ(gConnectAllCalls, 1);
  // Once this variable exists, even the listed board is skipped: the count stays at 1 instead of
  // going to 2.
  simfw::PutVariable(EFI_GLOBAL_VARIABLE, u"epid_provisioned", kVolatile, {1, 0, 0, 0});
  ProvisionEpidIfNeeded("Board-3F1A0C21");
  EXPECT_EQ(gConnectAllCalls, 1);
}

// One character short or one trailing blank is enough to miss. The two lists are separate:
// Board-3F1A0C21 needs provisioning but does not quiesce devices, and a null board is on neither
// side's list for quiescing.
TEST_F(PlatformSteps, BoardListsMatchExactly) {
  EXPECT_TRUE(BoardNeedsEpidProvisioning("Board-3F1A0C21"));
  EXPECT_FALSE(BoardNeedsEpidProvisioning("Board-3F1A0C2"));
  EXPECT_FALSE(BoardNeedsEpidProvisioning("Board-3F1A0C21 "));
  EXPECT_TRUE(BoardQuiescesDevices("Board-0D1E2F30"));
  EXPECT_FALSE(BoardQuiescesDevices("Board-3F1A0C21"));
  EXPECT_FALSE(BoardQuiescesDevices(nullptr));
}

// The protocol's functions get no context argument, so what they receive goes into globals. The
// strings are copied and stay valid after the announcement.
std::string gAnnouncedName, gAnnouncedVendor;
EFI_STATUS EFIAPI TakeName(const CHAR8 *name) {
  gAnnouncedName = name;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TakeVendor(const CHAR8 *vendor) {
  gAnnouncedVendor = vendor;
  return EFI_SUCCESS;
}

TEST_F(PlatformSteps, TheSystemIsAnnouncedAsTheRevisionAllows) {
  AnnounceOperatingSystem();  // no protocol: nothing to tell
  // The revision decides which functions may be called: 0 none, 1 the name, 2 the vendor as well.
  // 0x100000002 is above 2 and still gets both, so a test for equality with 2 would fail that row.
  struct Row {
    UINT64 revision;
    const char *name, *vendor;
  } rows[] = {{0, "", ""}, {1, "Velmar 10.10", ""}, {2, "Velmar 10.10", "Orvel Inc."}, {0x100000002, "Velmar 10.10", "Orvel Inc."}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.revision);
    TearDown();
    SetUp();
    // The firmware keeps the pointer to the interface, so the structure has to outlive the block
    // that installs it. It is filled by assignment because an initialiser on a static would run
    // for the first row only.
    static ORVEL_OS_INFO_PROTOCOL info;
    info = {r.revision, TakeName, TakeVendor};
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(simfw::BootServices()->InstallProtocolInterface(&handle, &gOrvelOsInfoProtocolGuid, EFI_NATIVE_INTERFACE,
                                                              &info),
              EFI_SUCCESS);
    // Clear what the previous row left, or an announcement that never came could pass for one that
    // did.
    gAnnouncedName.clear();
    gAnnouncedVendor.clear();
    AnnounceOperatingSystem();
    EXPECT_EQ(gAnnouncedName, r.name);
    EXPECT_EQ(gAnnouncedVendor, r.vendor);
  }
}

// ---- Background colour ----

EFI_STATUS EFIAPI ThemeFails(UINT32 *) { return EFI_DEVICE_ERROR; }
// The getter fails without writing a colour, which makes "a theme that fails" a different case
// from "no theme".
ORVEL_USER_INTERFACE_THEME_PROTOCOL gFailingTheme = {OrvelUnusedService, ThemeFails};

TEST_F(PlatformSteps, BackgroundColour) {
  // 1056816 is 0x102030, so red is 0x10, green 0x20 and blue 0x30; the expected BootColor lists
  // them in the order blue, green, red.
  const std::string configured = "<plist><dict><key>Background Color</key><integer>1056816</integer></dict></plist>";
  enum Theme { kNone, kAnswers, kFails };
  // The configured colour counts only where a theme exists but fails. With no theme the background
  // is black although a colour is configured, and a theme that fails with nothing configured gives
  // the grey 0xBF.
  struct Row {
    const char *what;
    Theme theme;
    UINT32 color;        // what the theme answers, 0xRRGGBB
    bool with_config;
    BootColor expected;  // blue, green, red, reserved
    // Whether kBootBlackBackground must be set. It goes with a black result, whether that comes
    // from a missing theme or from a theme that answers 0.
    bool black;
  } rows[] = {
      {"no theme", kNone, 0, true, {0, 0, 0, 0}, true},
      {"theme colour", kAnswers, 0x336699, true, {0x99, 0x66, 0x33, 0}, false},
      {"black theme", kAnswers, 0, false, {0, 0, 0, 0}, true},
      {"theme fails, configured", kFails, 0, true, {0x30, 0x20, 0x10, 0}, false},
      {"theme fails, nothing configured", kFails, 0, false, {0xBF, 0xBF, 0xBF, 0}, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    if (r.theme == kAnswers) ASSERT_EQ(InstallUiTheme(simfw::BootServices(), r.color), EFI_SUCCESS);
    if (r.theme == kFails) {
      EFI_HANDLE handle = nullptr;
      ASSERT_EQ(simfw::BootServices()->InstallProtocolInterface(&handle, &gOrvelUserInterfaceThemeProtocolGuid,
                                                                EFI_NATIVE_INTERFACE, &gFailingTheme),
                EFI_SUCCESS);
    }
    // Each row parses its own writable copy, which lives until the row's checks are done.
    std::string text = configured;
    if (r.with_config) ASSERT_EQ(ParsePlist(text.data(), text.size(), &gConfigDictionary), EFI_SUCCESS);
    LoadBackgroundColor();
    const BootColor &c = gBoot.BackgroundColor;
    EXPECT_EQ((std::vector<int>{c.Blue, c.Green, c.Red, c.Reserved}),
              (std::vector<int>{r.expected.Blue, r.expected.Green, r.expected.Red, r.expected.Reserved}));
    EXPECT_EQ((gBoot.BootFlags & kBootBlackBackground) != 0, r.black);
  }
}

}  // namespace
