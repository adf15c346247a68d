// Panic-loop detection on simfw: the panic log, the notice with the panic dialog, the loop shutdown, and the
// time arithmetic behind it.
#include "diag/panic_loop.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>

#include "boot/boot_globals.h"
#include "graphics/boot_screen.h"
#include "graphics/console_mode.h"
#include "graphics/graphics_output.h"
#include "lib/firmware_services.h"
#include "platform/settings.h"
#include "sim/frame_buffer.h"
#include "sim/maker_protocols.h"
#include "sim/simfw.h"
#include "unit/boot/volume_test_support.h"

namespace {

// Runs CheckPanicLoop on a simulated machine and judges it by what it leaves behind: console text,
// the log variable, pixels on the display and elapsed simulated time. Machine comes first in each
// fixture test because it resets the firmware and the boot globals; logs, keys, flags and
// scheduled probes are added after it. Check then runs the code as an image, and Console, Log and
// DrawnSize read the result. SecondsBetween is tested separately on plain times, since the loop
// decision depends on its answer of 0 when no span can be counted.
constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

// EFI_TIME is filled by position: the two zeros after the second are padding and nanoseconds, the
// last two daylight and padding.
EFI_TIME At(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
  return {year, month, day, hour, minute, second, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
}

// Whole days count only inside one month of one year. From 23:00 on 27 February to 01:00 on the
// 29th the parts are 3600 seconds, one day of 86400 and 3600 again, 93600 in all. A reversed pair
// gives 0 instead of wrapping the unsigned result, and month 13 gives 0 although its two days are
// in order.
TEST(SecondsBetween, CountsWithinOneMonthOnly) {
  struct {
    const char *what;
    EFI_TIME a, b;
    uint32_t expected;
  } rows[] = {
      {"same day", At(2024, 5, 1, 10, 0, 0), At(2024, 5, 1, 10, 2, 10), 130},
      {"same moment", At(2024, 5, 1, 10, 0, 0), At(2024, 5, 1, 10, 0, 0), 0},
      {"later first, same day", At(2024, 5, 1, 10, 0, 1), At(2024, 5, 1, 10, 0, 0), 0},
      {"across midnight", At(2024, 5, 1, 23, 59, 0), At(2024, 5, 2, 0, 1, 0), 120},
      {"over whole days", At(2024, 2, 27, 23, 0, 0), At(2024, 2, 29, 1, 0, 0), 3600 + 86400 + 3600},
      {"later day first", At(2024, 5, 2, 0, 0, 0), At(2024, 5, 1, 23, 0, 0), 0},
      {"across a month's end", At(2024, 4, 30, 23, 59, 0), At(2024, 5, 1, 0, 1, 0), 0},
      {"across a year's end", At(2023, 12, 31, 23, 59, 0), At(2024, 1, 1, 0, 1, 0), 0},
      {"same day of another month", At(2024, 4, 1, 10, 0, 0), At(2024, 5, 1, 10, 1, 0), 0},
      {"a month that does not exist", At(2024, 13, 1, 10, 0, 0), At(2024, 13, 2, 10, 0, 0), 0},
  };
  for (const auto &row : rows) EXPECT_EQ(SecondsBetween(&row.a, &row.b), row.expected) << row.what;
}

class PanicLoop : public BootVolumeTest {
 protected:
  // A fresh machine whose clock reads `now`, with console control, a display and a panic report in chunks.
  void Machine(const EFI_TIME &now, std::vector<std::string> chunks = {"panic: first part ", "and the rest"},
               uint8_t audio_volume = 0x80, EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenGraphics) {
    FreeAllTracked();
    simfw::MachineConfig config;
    config.start_time = now;
    simfw::Reset(config);
    ResetBootGlobals();
    ForgetGraphicsOutput();
    ForgetGraphicsConnections();
    simfw::InstallMakerProtocols({.console_mode = mode});
    std::string error;
    display_ = SimFrameBufferCreate(1024, 768, &error);
    ASSERT_TRUE(display_) << error;
    ASSERT_EQ(SimFrameBufferInstall(gFirmware.BootServices, display_.get()), EFI_SUCCESS);
    report_.clear();
    for (size_t i = 0; i < chunks.size(); i++) {
      std::u16string name = u"ORVL,PanicInfo0000";
      name.back() = u"0123456789ABCDEF"[i];
      simfw::PutVariableString(kOrvelBootVariableGuid, name, kNvBsRt, chunks[i]);
      report_ += chunks[i];
    }
    simfw::PutVariable(kOrvelBootVariableGuid, u"SystemAudioVolume", kNvBsRt, {audio_volume});
  }
  void TearDown() override {
    ForgetGraphicsOutput();
    ForgetGraphicsConnections();
    BootVolumeTest::TearDown();
  }

  // Covers the chunks joined in order, without a terminator. It has to equal the Crc the loader
  // stores, because tests use it both to check a log and to forge one.
  uint32_t ReportCrc() const {
    return uint32_t(crc32(0, reinterpret_cast<const Bytef *>(report_.data()), uInt(report_.size())));
  }
  void PutLog(uint32_t newest, uint32_t crc, const std::vector<EFI_TIME> &times, uint32_t magic = kPanicLogMagic) {
    // Slots beyond the given times stay zero. The caller must not pass more times than the Times
    // array holds.
    PanicLog log{};
    log.Magic = magic;
    log.Newest = newest;
    log.Crc = crc;
    for (size_t i = 0; i < times.size(); i++) log.Times[i] = times[i];
    std::vector<uint8_t> bytes(sizeof log);
    memcpy(bytes.data(), &log, sizeof log);
    simfw::PutVariable(kOrvelBootVariableGuid, u"ORVL,PanicInfoLog", kNvBs, bytes);
  }
  // Empty when the variable does not exist, which is how tests see a deleted log. Size and
  // attributes are checked on each read, and the copy is bounded so that a short variable cannot
  // be read past its end.
  std::optional<PanicLog> Log() const {
    simfw::Variable v;
    if (!simfw::FindVariable(kOrvelBootVariableGuid, u"ORVL,PanicInfoLog", &v)) return std::nullopt;
    EXPECT_EQ(v.data.size(), sizeof(PanicLog));
    EXPECT_EQ(v.attributes, kNvBs);
    PanicLog log{};
    memcpy(&log, v.data.data(), std::min(v.data.size(), sizeof log));
    return log;
  }
  simfw::Outcome Check() {
    // Run as an image, a shutdown comes back as an Outcome to inspect, beside the ordinary return.
    return RunAsImage([] {
      InitializeConsole();
      CheckPanicLoop();
    });
  }
  // The box of pixels unlike the grey fill.
  std::pair<uint32_t, uint32_t> DrawnSize() const {
    // The box starts inside out, so the first differing pixel sets all four edges. Right and
    // bottom lie one past the last pixel: columns 10 to 109 give 110 - 10 = 100. If nothing
    // differs, right is still 0 and the size is reported as 0 by 0.
    uint32_t left = 1024, top = 768, right = 0, bottom = 0;
    for (uint32_t y = 0; y < 768; y++)
      for (uint32_t x = 0; x < 1024; x++)
        if (SimFrameBufferPixel(*display_, x, y) != 0xBFBFBF) {
          left = std::min(left, x), top = std::min(top, y);
          right = std::max(right, x + 1), bottom = std::max(bottom, y + 1);
        }
    return right ? std::make_pair(right - left, bottom - top) : std::make_pair(0u, 0u);
  }

  std::string report_;
  std::unique_ptr<SimFrameBuffer> display_;
};

// The console's text with its line ends as the loader wrote them.
std::string Console() {
  std::string text = simfw::ConsoleText();
  std::erase(text, '\r');
  return text;
}

const char kRebooted[] = "This system was automatically rebooted after panic\n";

TEST_F(PanicLoop, FivePanicsWithinTheSpanShutTheMachineDown) {
  Machine(At(2024, 5, 1, 10, 2, 10));
  // The flipped CRC bit makes the current report differ from the logged one, so it counts as a new
  // panic. Newest is 4, so the oldest entry is in slot 0: from 10:00:00 there to the clock's
  // 10:02:10 is the 130 seconds in the message.
  PutLog(4, ReportCrc() ^ 1, {At(2024, 5, 1, 10, 0, 0), At(2024, 5, 1, 10, 0, 30), At(2024, 5, 1, 10, 1, 0),
                              At(2024, 5, 1, 10, 1, 30), At(2024, 5, 1, 10, 2, 0)});
  const simfw::Outcome outcome = Check();
  ASSERT_EQ(outcome.kind, simfw::Outcome::Reset) << simfw::OutcomeKindName(outcome.kind);
  EXPECT_EQ(outcome.reset_type, EfiResetShutdown);
  // The message and image must stay up for at least 30 seconds before the power goes.
  EXPECT_GE(outcome.time_us, 30'000'000u);
  const std::string console = Console();
  EXPECT_NE(console.find("***************************************************************\n"
                         "Panic loop detected (5 in 130 seconds).  System will shut down.\n"
                         "Try booting into the Recovery HD volume by holding Command + R.\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find(kRebooted), std::string::npos);
  EXPECT_FALSE(Log()) << "the log is deleted before the shutdown";
  EXPECT_EQ(DrawnSize(), std::make_pair(100u, 100u)) << "the failure image";
}

TEST_F(PanicLoop, SameReportTwiceGivesNoMessage) {
  Machine(At(2024, 5, 1, 10, 0, 0));
  ASSERT_EQ(Check().kind, simfw::Outcome::Returned);
  EXPECT_NE(Console().find(kRebooted), std::string::npos);
  std::optional<PanicLog> first = Log();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Magic, kPanicLogMagic);
  EXPECT_EQ(first->Newest, 0u);
  EXPECT_EQ(first->Crc, ReportCrc());
  EXPECT_EQ(first->Times[0].Minute, 0);

  // The second run uses the same machine and the log the first one wrote, so its CRC now matches.
  // Clearing the text leaves only what the second run prints.
  simfw::ClearConsoleText();
  ASSERT_EQ(Check().kind, simfw::Outcome::Returned);
  EXPECT_EQ(Console(), "");
  std::optional<PanicLog> second = Log();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Newest, 1u) << "the panic is still logged";
  EXPECT_EQ(second->Crc, ReportCrc());
}

TEST_F(PanicLoop, AnEntryFromLastMonthMeansNoLoop) {
  Machine(At(2024, 5, 1, 10, 2, 10));
  // The same log as in the shutdown test except that the oldest entry is from 30 April.
  // SecondsBetween answers 0 across the month's end, and that must not pass for five panics in no
  // time at all.
  PutLog(4, ReportCrc() ^ 1, {At(2024, 4, 30, 10, 0, 0), At(2024, 5, 1, 10, 0, 30), At(2024, 5, 1, 10, 1, 0),
                              At(2024, 5, 1, 10, 1, 30), At(2024, 5, 1, 10, 2, 0)});
  std::pair<uint32_t, uint32_t> during{};
  // The dialog is gone once Check returns, so its size has to be taken by a callback that fires
  // during the wait.
  simfw::ScheduleAt(5'000'000'000ull, [&] { during = DrawnSize(); });
  const simfw::Outcome outcome = Check();
  ASSERT_EQ(outcome.kind, simfw::Outcome::Returned);
  EXPECT_NE(Console().find(std::string("\n**************************************************\n") + kRebooted),
            std::string::npos);
  EXPECT_EQ(during, std::make_pair(460u, 285u)) << "the panic dialog while waiting";
  EXPECT_EQ(DrawnSize(), std::make_pair(0u, 0u)) << "cleared to the background afterwards";
  EXPECT_GE(outcome.time_us, 11'000'000u) << "ten seconds without a key, then one more";
  std::optional<PanicLog> log = Log();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Newest, 0u) << "the ring wraps";
  EXPECT_EQ(log->Times[0].Hour, 10);
  // Slot 0 held day 30 before, so day 1 shows that the new panic replaced the oldest entry. The
  // hour is 10 in both.
  EXPECT_EQ(log->Times[0].Day, 1);
}

TEST_F(PanicLoop, AKeyEndsTheWaitEarly) {
  Machine(At(2024, 5, 1, 10, 0, 0));
  simfw::ScriptKeys({{2'000'000, {0, u' '}}});
  const simfw::Outcome outcome = Check();
  ASSERT_EQ(outcome.kind, simfw::Outcome::Returned);
  // The key comes at two seconds and one more second follows it, well short of the eleven that a
  // wait without a key takes.
  EXPECT_LT(outcome.time_us, 4'000'000u);
  EXPECT_EQ(simfw::PendingKeys(), 0u) << "the key is taken";
}

TEST_F(PanicLoop, VerboseBootShowsTheNoticeInText) {
  Machine(At(2024, 5, 1, 10, 0, 0));
  gBoot.BootFlags |= kBootVerbose;
  const simfw::Outcome outcome = Check();
  ASSERT_EQ(outcome.kind, simfw::Outcome::Returned);
  EXPECT_NE(Console().find(kRebooted), std::string::npos);
  EXPECT_EQ(simfw::ConsoleControl().Mode, EfiConsoleControlScreenText);
  EXPECT_GE(outcome.time_us, 5'000'000u);
  // The centre pixel would be changed by either the grey fill or the dialog, so 0 rules out both.
  EXPECT_EQ(SimFrameBufferPixel(*display_, 512, 384), 0u) << "the screen stays as the firmware left it";
}

TEST_F(PanicLoop, ChecksOnlyWhenTheReportAndTheSwitchAreThere) {
  struct {
    const char *what;
    std::vector<std::string> chunks;
    uint8_t volume;
    bool debug, runs;
  } rows[] = {
      {"no report", {}, 0x80, false, false},
      {"bit 7 clear", {"panic"}, 0x7F, false, false},
      {"bit 7 clear with debug", {"panic"}, 0x00, true, true},
      {"bit 7 set", {"panic"}, 0x80, false, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    Machine(At(2024, 5, 1, 10, 0, 0), row.chunks, row.volume);
    if (row.debug) gBoot.BootFlags |= kBootDebug;
    // The key only shortens the wait in the rows where the notice appears; the other rows never
    // wait for it.
    simfw::ScriptKeys({{1'000'000, {0, u' '}}});
    ASSERT_EQ(Check().kind, simfw::Outcome::Returned);
    EXPECT_EQ(Console().find(kRebooted) != std::string::npos, row.runs);
    EXPECT_EQ(Log().has_value(), row.runs);
  }
}

TEST_F(PanicLoop, ALogOfAnotherKindIsDeleted) {
  Machine(At(2024, 5, 1, 10, 0, 0));
  // A wrong Magic removes the log but does not silence the notice. This panic is not logged
  // either: no new log is started in the same run.
  PutLog(0, 0, {}, 0x4321);
  simfw::ScriptKeys({{1'000'000, {0, u' '}}});
  ASSERT_EQ(Check().kind, simfw::Outcome::Returned);
  EXPECT_FALSE(Log());
  EXPECT_NE(Console().find(kRebooted), std::string::npos);
}

}  // namespace
