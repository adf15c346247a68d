// The whole boot sequence on simfw: phases in order, the failure exit and what it leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/boot_globals.h"
#include "boot/options.h"
#include "unit/boot/volume_test_support.h"
#include "diag/performance_records.h"
#include "platform/settings.h"
#include "sim/maker_protocols.h"
#include "sim/simfw.h"

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE, EFI_SYSTEM_TABLE *);

namespace {

constexpr uint32_t kBootAndRuntime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct BootRun {
  simfw::Outcome outcome;
  std::string console;
};

// Whole boots of the loader from a boot volume on a fresh machine.
class BootSequence : public BootVolumeTest {
 protected:
  BootRun Boot(EFI_CONSOLE_CONTROL_SCREEN_MODE mode, bool with_console_control = true, bool record_performance = false) {
    simfw::MachineConfig config;
    // The failure exit gives the performance buffer back; unscribbled, it can still be read afterwards.
    config.fill_allocations = !record_performance;
    simfw::Reset(config);
    ResetBootGlobals();
    gBootOptions = {};
    if (with_console_control) simfw::InstallMakerProtocols({.console_mode = mode});
    if (record_performance) simfw::PutVariable(kOrvelBootVariableGuid, u"efiboot-perf-record", kBootAndRuntime, {1});
    Write("System/Library/CoreServices/quarn.efi", "MZ");
    EFI_HANDLE volume = AddVolume();
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(simfw::CreateImage(efi_main, &image, volume, u"\\System\\Library\\CoreServices\\quarn.efi"), EFI_SUCCESS);
    BootRun run;
    run.outcome = simfw::RunImage(image);
    run.console = simfw::ConsoleText();
    return run;
  }
};

size_t LoaderPages() {
  size_t pages = 0;
  for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap())
    if (d.Type == EfiLoaderCode || d.Type == EfiLoaderData) pages += d.NumberOfPages;
  return pages;
}

// The texts of the records in a performance buffer, in order.
std::vector<std::string> PerfTexts() {
  UINT32 address = 0, size = 0;
  PerfGetBootArgsRange(&address, &size);
  std::vector<std::string> texts;
  if (!address) return texts;
  const uint8_t *base = reinterpret_cast<const uint8_t *>(uintptr_t(address));
  const PerfBuffer *header = reinterpret_cast<const PerfBuffer *>(base);
  size_t offset = sizeof(PerfBuffer);
  for (uint32_t i = 0; i < header->RecordCount && offset + sizeof(PerfRecord) <= header->BytesUsed; i++) {
    const PerfRecord *record = reinterpret_cast<const PerfRecord *>(base + offset);
    texts.emplace_back(reinterpret_cast<const char *>(record + 1));
    offset += sizeof(PerfRecord) + record->TextAreaLength;
  }
  return texts;
}

TEST_F(BootSequence, WithoutAKernelCacheTheBootTakesTheFailureExit) {
  BootRun run = Boot(EfiConsoleControlScreenGraphics);
  EXPECT_NE(run.console.find("Error loading kernel cache (0xe)\r\n"), std::string::npos) << run.console;
  EXPECT_EQ(run.outcome.kind, simfw::Outcome::Exit);
  EXPECT_EQ(run.outcome.status, EFI_ABORTED);
  // The ten seconds' wait, and the console mode given back.
  EXPECT_GE(run.outcome.time_us, 10'000'000u);
  EXPECT_EQ(simfw::ConsoleControl().Mode, EfiConsoleControlScreenGraphics);
  // In graphics mode the notice is not printed.
  EXPECT_EQ(run.console.find("Boot failed"), std::string::npos);
  // Everything the loader took for itself went back, the call gate page among it.
  EXPECT_EQ(LoaderPages(), 0u);
  for (const simfw::PoolBlock &block : simfw::OutstandingPool())
    EXPECT_NE(block.type, EfiLoaderData) << block.size << " bytes of loader pool left at " << block.address;
  EXPECT_TRUE(simfw::FirmwareErrors().empty()) << simfw::FirmwareErrors().front();
}

TEST_F(BootSequence, TheFailureNoticeIsPrintedInTextModeOnly) {
  BootRun run = Boot(EfiConsoleControlScreenText);
  EXPECT_NE(run.console.find("Error loading kernel cache (0xe)\r\nBoot failed, sleeping for 10 seconds before exiting...\r\n"),
            std::string::npos)
      << run.console;
}

TEST_F(BootSequence, WithoutConsoleControlTheBootStopsAtOnce) {
  BootRun run = Boot(EfiConsoleControlScreenGraphics, /*with_console_control=*/false);
  EXPECT_NE(run.console.find("Can not initialize console\r\n"), std::string::npos) << run.console;
  EXPECT_EQ(run.console.find("Error loading kernel cache"), std::string::npos);
  EXPECT_EQ(run.outcome.kind, simfw::Outcome::Exit);
  EXPECT_EQ(run.outcome.status, EFI_ABORTED);
}

// Firmware whose Exit does not take the image off (it comes back with an error).
decltype(EFI_BOOT_SERVICES::Exit) gRealExit;
int gExitCalls;
EFI_STATUS EFIAPI ExitThatComesBack(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
  gExitCalls++;
  return EFI_INVALID_PARAMETER;
}

TEST_F(BootSequence, WhenExitComesBackTheLoaderReturnsAborted) {
  gExitCalls = 0;
  gRealExit = nullptr;
  simfw::MachineConfig config;
  simfw::Reset(config);
  gRealExit = simfw::BootServices()->Exit;
  simfw::BootServices()->Exit = ExitThatComesBack;
  ResetBootGlobals();
  simfw::InstallMakerProtocols({.console_mode = EfiConsoleControlScreenText});
  Write("System/Library/CoreServices/quarn.efi", "MZ");
  EFI_HANDLE volume = AddVolume();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(simfw::CreateImage(efi_main, &image, volume, u"\\System\\Library\\CoreServices\\quarn.efi"), EFI_SUCCESS);
  simfw::Outcome outcome = simfw::RunImage(image);
  simfw::BootServices()->Exit = gRealExit;
  EXPECT_EQ(outcome.kind, simfw::Outcome::Returned) << simfw::OutcomeKindName(outcome.kind);
  EXPECT_EQ(outcome.status, EFI_ABORTED);
  EXPECT_EQ(gExitCalls, 1);
  EXPECT_NE(simfw::ConsoleText().find("Error loading kernel cache (0xe)\r\nBoot failed"), std::string::npos)
      << simfw::ConsoleText();
}

TEST_F(BootSequence, AMachineWithoutABoardIdIsStoppedWithAReason) {
  // No SMBIOS and no "HW_BID": the platform list cannot name this board.
  Write("System/Library/CoreServices/PlatformSupport.plist",
        "<plist><dict><key>SupportedBoardIds</key><array><string>Board-00000000</string></array></dict></plist>");
  BootRun run = Boot(EfiConsoleControlScreenText);
  EXPECT_EQ(run.outcome.kind, simfw::Outcome::Reset) << simfw::OutcomeKindName(run.outcome.kind);
  EXPECT_EQ(run.outcome.reset_type, EfiResetShutdown);
  EXPECT_NE(run.console.find("This version of Velmar is not supported on this platform!\r\n"
                             "***********************************************************\r\n"
                             "Reason: unknown board\r\n"),
            std::string::npos)
      << run.console;
}

TEST_F(BootSequence, PerformanceRecordsMarkEveryPhaseInOrder) {
  Boot(EfiConsoleControlScreenGraphics, true, /*record_performance=*/true);
  const std::vector<std::string> expected = {
      "Start",
      "Start InitDeviceTree", "End InitDeviceTree",
      "Start InitMemoryConfig", "End InitMemoryConfig",
      "Start CheckHibernate", "End CheckHibernate",
      "Start OpenVolume", "End OpenVolume",
      "Start ProcessOptions", "End ProcessOptions",
      "Start DrawBootGraphics", "End DrawBootGraphics",
      "Start LoadKernelCache", "End LoadKernelCache",
  };
  std::vector<std::string> texts = PerfTexts(), phases;
  for (const std::string &text : texts)
    if (text.rfind("Start", 0) == 0 || text.rfind("End", 0) == 0) phases.push_back(text);
  EXPECT_EQ(phases, expected);
  // The processor's state follows the first mark.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[1].rfind("PERF_STS 0x", 0), 0u) << texts[1];
  EXPECT_EQ(texts[2].rfind("THERM_STATUS 0x", 0), 0u) << texts[2];
  // One request covers one boot.
  EXPECT_FALSE(simfw::FindVariable(kOrvelBootVariableGuid, u"efiboot-perf-record"));
}

}  // namespace
