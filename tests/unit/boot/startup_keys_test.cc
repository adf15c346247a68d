// Keys held at power-on: the key combinations, the key-state protocol on simfw, and Command-R handed to the
// firmware's recovery application when the firmware asks for it.
#include "boot/startup_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_globals.h"
#include "boot/options.h"
#include "common/maker_protocols.h"
#include "efi/firmware_volume.h"
#include "lib/firmware_services.h"
#include "options_machine.h"
#include "platform/firmware_recovery.h"
#include "platform/key_state.h"
#include "platform/settings.h"
#include "sim/firmware_volume.h"
#include "sim/key_state_protocol.h"

namespace {

// Checks how keys held at power-on turn into boot flags, at two levels. Some tests call
// ApplyStartupKeys directly with a modifier mask and a list of keys, while others let
// ReadStartupKeys fetch the keys from a key-state protocol installed on the simulated firmware.
// Both paths leave their result in the global gBoot, which is what the tests compare. The recovery
// tests also install a firmware volume holding an application, whose entry point records its runs
// in globals.
constexpr UINT16 kLeftCommand = kModifierLeftCommand, kRightCommand = kModifierRightCommand;
// Without EFI_VARIABLE_NON_VOLATILE a variable is lost at reset, so one found with these
// attributes was set since the machine last started.
constexpr uint32_t kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct KeyOutcome {
  UINT64 flags;  // the bits set, out of the ones the keys can set
  bool slide_locked;
  bool platform_check;
};

// kBootSlideEnabled belongs in the mask although it is set beforehand, because safe mode and
// Command-S-minus show themselves by clearing it.
constexpr UINT64 kKeyBits = kBootSafeMode | kBootVerbose | kBootSingleUser | kBootSrv | kBootRecoveryRequested |
                            kBootPlainKernelCache | kBootSlideEnabled;

using StartupKeys = OptionsMachine;

TEST_F(StartupKeys, Combinations) {
  struct Row {
    const char *what;
    UINT16 modifiers;
    std::vector<UINT8> usages;
    KeyOutcome outcome;
  } rows[] = {
      {"nothing", 0, {}, {kBootSlideEnabled, false, true}},
      {"left shift", kModifierLeftShift, {}, {kBootSafeMode, true, true}},
      {"both shifts, a letter", kModifierLeftShift | kModifierRightShift, {kUsageV}, {kBootSafeMode, true, true}},
      {"shift with control", kModifierLeftShift | kModifierLeftControl, {}, {kBootSlideEnabled, false, true}},
      {"command-V", kLeftCommand, {kUsageV}, {kBootVerbose | kBootSlideEnabled, false, true}},
      {"right command-S", kRightCommand, {kUsageS}, {kBootSingleUser | kBootSlideEnabled, false, true}},
      {"command-S-minus", kLeftCommand, {kUsageS, kUsageMinus}, {0, true, true}},
      {"command-X", kLeftCommand, {kUsageX}, {kBootSrv | kBootSlideEnabled, false, true}},
      {"command-R", kLeftCommand, {kUsageR}, {kBootRecoveryRequested | kBootSlideEnabled, false, true}},
      {"command-minus-C", kLeftCommand, {kUsageMinus, kUsageC}, {kBootSlideEnabled, false, false}},
      {"command-C", kLeftCommand, {kUsageC}, {kBootSlideEnabled, false, true}},
      {"command-K", kLeftCommand, {kUsageK}, {kBootPlainKernelCache | kBootSlideEnabled, false, true}},
      {"command-V-S", kLeftCommand, {kUsageS, kUsageV}, {kBootVerbose | kBootSingleUser | kBootSlideEnabled, false, true}},
      {"V alone", 0, {kUsageV, kUsageS}, {kBootSlideEnabled, false, true}},
      {"option-V", kModifierLeftAlt, {kUsageV}, {kBootSlideEnabled, false, true}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    gBoot = kInitialBootGlobals;
    gFirmware = kInitialFirmware;
    gBoot.BootFlags = kBootSlideEnabled;
    std::vector<UINT16> keys;
    for (UINT8 usage : r.usages) keys.push_back(KeyUsage(usage));
    ApplyStartupKeys(r.modifiers, keys.data(), keys.size());
    EXPECT_EQ(gBoot.BootFlags & kKeyBits, r.outcome.flags);
    EXPECT_EQ(gBoot.SlideLocked, r.outcome.slide_locked);
    EXPECT_EQ(gBoot.PlatformCheckEnabled, r.outcome.platform_check);
  }
}

// Here the slide bit is clear from the start. Safe mode is still set, but SlideLocked stays false,
// unlike in the "left shift" row above, where there was a slide to switch off.
TEST_F(StartupKeys, ShiftLocksTheSlideOnlyWhenSlidingWasOn) {
  gBoot.BootFlags = 0;
  ApplyStartupKeys(kModifierRightShift, nullptr, 0);
  EXPECT_TRUE(gBoot.BootFlags & kBootSafeMode);
  EXPECT_FALSE(gBoot.SlideLocked);
}

TEST_F(StartupKeys, ReadFromTheKeyStateProtocol) {
  // Two letters are held so that a reader stopping after the first key would miss one of the
  // flags.
  ASSERT_EQ(simfw::InstallHeldKeys(kLeftCommand, {kUsageV, kUsageK}), EFI_SUCCESS);
  ReadStartupKeys();
  EXPECT_EQ(gBoot.BootFlags & (kBootVerbose | kBootPlainKernelCache), kBootVerbose | kBootPlainKernelCache);
}

TEST_F(StartupKeys, NoProtocolOrAHibernationResumeReadsNoKeys) {
  // This call comes before any protocol is installed, so it covers the failed lookup.
  ReadStartupKeys();
  EXPECT_EQ(gBoot.BootFlags, 0u);
  ASSERT_EQ(simfw::InstallHeldKeys(kModifierLeftShift, {}), EFI_SUCCESS);
  // Left shift would add kBootSafeMode, so finding the resume flag alone afterwards shows that the
  // held keys were not applied.
  gBoot.BootFlags = kBootHibernateResume;
  ReadStartupKeys();
  EXPECT_EQ(gBoot.BootFlags, kBootHibernateResume);
}

UINTN gAskedKeyCount = 0;
// Reports left shift before refusing, so a caller that ignored the status would go into safe mode.
// The count is read as the room the caller offers and replaced by the 40 keys said to be held; the
// key buffer is not touched.
EFI_STATUS EFIAPI ReadTooManyKeys(UINT16 *modifiers, UINTN *count, UINT16 *) {
  *modifiers = kModifierLeftShift;
  gAskedKeyCount = *count;
  *count = 40;
  return EFI_BUFFER_TOO_SMALL;
}

TEST_F(StartupKeys, MoreKeysThanTheProtocolAnswersFor) {
  // The firmware holds more keys than asked for: it refuses, and the held keys count for nothing.
  static ORVEL_KEY_STATE_PROTOCOL flooding = {OrvelUnusedService, ReadTooManyKeys};
  // A null handle makes InstallProtocolInterface create a new one.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(simfw::BootServices()->InstallProtocolInterface(&handle, &gOrvelKeyStateProtocolGuid, EFI_NATIVE_INTERFACE,
                                                            &flooding),
            EFI_SUCCESS);
  ReadStartupKeys();
  EXPECT_EQ(gAskedKeyCount, kStartupKeyCapacity);
  EXPECT_EQ(gBoot.BootFlags, 0u);
}

// ---- The firmware's recovery application ----

int gRecoveryAppRuns = 0;
EFI_STATUS gRecoveryAppStatus = EFI_SUCCESS;
std::vector<uint8_t> gLoadedPath;  // the file path the application was loaded with
// Copies the path while the image is running, so that the test can look at it after the
// application has returned.
EFI_STATUS EFIAPI RecoveryApp(EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
  gRecoveryAppRuns++;
  const uint8_t *path = reinterpret_cast<const uint8_t *>(simfw::LoadedImage(image)->FilePath);
  // 24 bytes cover a firmware-file node, which is a 4-byte header and a 16-byte GUID, and the
  // 4-byte end node.
  gLoadedPath.assign(path, path + 24);
  return gRecoveryAppStatus;
}

// The application's bytes as the firmware volume holds them; simfw starts it by this signature.
const char kRecoveryAppSignature[] = "MZ firmware recovery application";
const EFI_GUID kVolumeName = {0x5C0E8E2A, 0x77B1, 0x4B55, {0x9E, 0x27, 0x41, 0x0D, 0x6A, 0x39, 0xC4, 0x18}};

class FirmwareRecovery : public OptionsMachine {
 protected:
  // Leaves one thing for a test to add, the firmware volume. The run count, status and path are
  // globals that outlive a test, so they are reset here. V is held along with R to show that it is
  // ignored when the firmware's recovery takes over.
  void SetUp() override {
    OptionsMachine::SetUp();
    gRecoveryAppRuns = 0;
    gRecoveryAppStatus = EFI_SUCCESS;
    gLoadedPath.clear();
    SetLoader(kLoaderPath);
    simfw::RegisterImageSignature(kRecoveryAppSignature, RecoveryApp);
    ASSERT_EQ(InstallRecoveryPolicy(simfw::BootServices(), 1), EFI_SUCCESS);
    ASSERT_EQ(simfw::InstallHeldKeys(kLeftCommand, {kUsageR, kUsageV}), EFI_SUCCESS);
  }
  // The defaults describe a volume the application can be started from, and each argument set to
  // false takes one condition away. The small first file makes the search pass a name that does
  // not match.
  void InstallVolume(bool dispatched = true, bool holds_app = true) {
    std::vector<simfw::FirmwareFile> files = {{kVolumeName, {1, 2, 3}}};
    if (holds_app)
      files.push_back({gOrvelFirmwareRecoveryAppGuid, std::vector<uint8_t>(kRecoveryAppSignature, kRecoveryAppSignature + sizeof(kRecoveryAppSignature))});
    ASSERT_NE(simfw::InstallFirmwareVolume(kVolumeName, files, dispatched), nullptr);
  }
};

TEST_F(FirmwareRecovery, CommandRStartsTheApplicationFromItsVolumeOnce) {
  InstallVolume();
  ReadStartupKeys();
  EXPECT_EQ(gRecoveryAppRuns, 1);
  EXPECT_EQ(gBoot.BootFlags & (kBootFirmwareRecovery | kBootRecoveryRequested | kBootVerbose),
            kBootFirmwareRecovery | kBootRecoveryRequested);  // only Command-R counts
  // After the volume's path: the firmware-file node naming the application, then the end.
  ASSERT_EQ(gLoadedPath.size(), 24u);
  EXPECT_EQ(gLoadedPath[0], MEDIA_DEVICE_PATH);
  EXPECT_EQ(gLoadedPath[1], MEDIA_PIWG_FW_FILE_DP);
  // The low byte of the node's length: 4 bytes of header and 16 of GUID, which puts the end node
  // at index 20.
  EXPECT_EQ(gLoadedPath[2], 20);
  EXPECT_EQ(memcmp(&gLoadedPath[4], &gOrvelFirmwareRecoveryAppGuid, 16), 0);
  EXPECT_EQ(gLoadedPath[20], END_DEVICE_PATH_TYPE);
  // Command-R is still held and the volume is still there, yet the second read must not run the
  // application again.
  ReadStartupKeys();
  EXPECT_EQ(gRecoveryAppRuns, 1);
}

TEST_F(FirmwareRecovery, WhenItCannotBeStartedTheRequestIsDropped) {
  struct Row {
    const char *what;
    bool volume, dispatched, holds;
    EFI_STATUS app_status;
    bool refused = false;  // the platform's policy will not start it
  } rows[] = {
      {"no firmware volume", false, false, false, EFI_SUCCESS},
      {"volume not dispatched", true, false, true, EFI_SUCCESS},
      {"volume without the application", true, true, false, EFI_SUCCESS},
      {"the application fails", true, true, true, EFI_LOAD_ERROR},
      {"the application is refused", true, true, true, EFI_SUCCESS, true},
  };
  auto image_pages = [] {
    uint64_t pages = 0;
    for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap())
      if (d.Type == EfiLoaderCode) pages += d.NumberOfPages;
    return pages;
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    gRecoveryAppStatus = r.app_status;
    if (r.refused) simfw::DeferImageStart(RecoveryApp);
    if (r.volume) InstallVolume(r.dispatched, r.holds);
    const uint64_t pages_before = image_pages();
    ReadStartupKeys();
    EXPECT_FALSE(gBoot.BootFlags & kBootRecoveryRequested);
    EXPECT_TRUE(gBoot.BootFlags & kBootFirmwareRecovery);
    EXPECT_FALSE(gBootOptions.FirmwareRecoveryStarted);
    EXPECT_EQ(image_pages(), pages_before) << "an image was left loaded";
    if (r.refused) EXPECT_EQ(gRecoveryAppRuns, 0);
  }
}

TEST_F(FirmwareRecovery, AStartFromTheBootPickerLeavesRecoveryToTheLoader) {
  InstallVolume();
  // A picker reason counts only when it is volatile. BootCurrent is a little-endian 16-bit number,
  // so {0, 0} is option 0 and counts, while {1, 0} is option 1 and does not. The last row shows
  // that a stored reason does not cancel a matching BootCurrent.
  struct Row {
    const char *what;
    std::vector<simfw::Variable> variables;
    bool picker;
  } rows[] = {
      {"no variables", {}, false},
      {"volatile picker reason", {{kOrvelFirmwareVariableGuid, u"PickerEntryReason", kVolatile, {1, 0, 0, 0}}}, true},
      {"stored picker reason",
       {{kOrvelFirmwareVariableGuid, u"PickerEntryReason", kVolatile | EFI_VARIABLE_NON_VOLATILE, {1, 0, 0, 0}}}, false},
      {"volatile first boot option", {{EFI_GLOBAL_VARIABLE, u"BootCurrent", kVolatile, {0, 0}}}, true},
      {"volatile other boot option", {{EFI_GLOBAL_VARIABLE, u"BootCurrent", kVolatile, {1, 0}}}, false},
      {"stored picker reason, volatile first boot option",
       {{kOrvelFirmwareVariableGuid, u"PickerEntryReason", kVolatile | EFI_VARIABLE_NON_VOLATILE, {1, 0, 0, 0}},
        {EFI_GLOBAL_VARIABLE, u"BootCurrent", kVolatile, {0, 0}}},
       true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    for (const simfw::Variable &v : simfw::Variables()) simfw::RemoveVariable(v.vendor, v.name);
    for (const simfw::Variable &v : r.variables) simfw::PutVariable(v.vendor, v.name, v.attributes, v.data);
    EXPECT_EQ(StartedFromBootPicker(), r.picker);
  }
  // The application could be started here, as its volume is installed, so zero runs can only come
  // from the picker check. The request bit survives for the loader to act on.
  simfw::PutVariable(kOrvelFirmwareVariableGuid, u"PickerEntryReason", kVolatile, {1, 0, 0, 0});
  ReadStartupKeys();
  EXPECT_EQ(gRecoveryAppRuns, 0);
  EXPECT_TRUE(gBoot.BootFlags & kBootRecoveryRequested);
}

}  // namespace
