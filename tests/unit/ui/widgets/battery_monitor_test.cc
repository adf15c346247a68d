// The battery monitor on simfw's SMC: the state and image chosen from the keys, and the view swapped once per
// change on the 2-second tick.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "sim/image_conversion_protocol.h"
#include "sim/png_writer.h"
#include "sim/smc_io_protocol.h"
#include "ui/resources/archive_images.h"
#include "ui/resources/resource_archive.h"
#include "ui/widgets/battery_monitor.h"
#include "unit/ui/archive_writer.h"
#include "unit/ui/ui_machine.h"

namespace {

// Every image is 1 x 1 of its own colour, so a view tells which image it shows.
const char *const kImages[] = {"battery_missing.png",       "battery_warning.png",        "battery_charging_100.png",
                               "battery_charging_57.png",   "battery_charging_56.png",    "battery_discharging_40.png",
                               "battery_discharging_255.png", "battery_discharging_57.png", "battery_discharging_56.png"};

uint32_t ColourOf(size_t index) { return 0x100000u + static_cast<uint32_t>(index) * 0x10; }

class BatteryMonitorTest : public UiMachine {
 protected:
  void SetUp() override {
    UiMachine::SetUp();
    LWPixelBufferForgetDecoder();
    ASSERT_EQ(simfw::InstallImageConversion(), EFI_SUCCESS);
    std::vector<ArchiveFixtureEntry> entries;
    for (size_t i = 0; i < std::size(kImages); i++) {
      uint32_t pixel = ColourOf(i);
      entries.push_back({kImages[i], EncodePngBgrx(&pixel, 1, 1, 1)});
    }
    bytes_ = BuildArchive(entries);
    ASSERT_EQ(ArchiveCreateWithData(bytes_.data(), bytes_.size(), &archive_), 0u);
    ASSERT_EQ(DUScreenCreate(&screen_, DUColor(0, 0, 0, 0)), EFI_SUCCESS);
  }
  void TearDown() override {
    if (monitor_) BatteryMonitorDestroy(monitor_);
    if (view_ && !view_->screen) DUViewDestroy(view_);
    DUScreenDestroy(screen_);
    ArchiveRelease(archive_);
    LWPixelBufferForgetDecoder();
    UiMachine::TearDown();
  }

  // The SMC with the battery keys given (absent ones left out); BRSC holds the charge in its second byte.
  static void Smc(std::optional<int> bbin, std::optional<int> bbad, std::optional<int> bsin,
                  std::optional<int> charge) {
    simfw::SmcValues values = {{"BATP", {1}}};
    if (bbin) values["BBIN"] = {static_cast<uint8_t>(*bbin)};
    if (bbad) values["BBAD"] = {static_cast<uint8_t>(*bbad)};
    if (bsin) values["BSIn"] = {static_cast<uint8_t>(*bsin)};
    if (charge) values["BRSC"] = {0, static_cast<uint8_t>(*charge)};
    ASSERT_EQ(simfw::InstallSmcIo(values), EFI_SUCCESS);
  }

  // The name of the image the view shows, or "" for none.
  std::string Shown(const DUView *view) const {
    if (!view || !view->pixels) return "";
    uint32_t rgb = static_cast<uint32_t>(view->pixels[0].red) << 16 | view->pixels[0].green << 8 | view->pixels[0].blue;
    for (size_t i = 0; i < std::size(kImages); i++)
      if (ColourOf(i) == rgb) return kImages[i];
    return "?";
  }

  static VOID Changed(BatteryMonitor *, VOID *context) { ++*static_cast<int *>(context); }

  std::vector<uint8_t> bytes_;
  Archive *archive_ = nullptr;
  DUScreen *screen_ = nullptr;
  DUView *view_ = nullptr;
  BatteryMonitor *monitor_ = nullptr;
  int changes_ = 0;
};

TEST_F(BatteryMonitorTest, StateAndImageFollowTheKeys) {
  struct Row {
    const char *what;
    std::optional<int> bbin, bbad, bsin, charge;
    BatteryState state;
    const char *image;
  } rows[] = {
      {"no battery keys", {}, {}, {}, {}, kBatteryUnsupported, nullptr},
      {"no battery present", 0, 0, 3, 50, kBatteryMissing, "battery_missing.png"},
      {"battery bad", 1, 1, 3, 50, kBatteryBad, "battery_warning.png"},
      {"charged shows 100 whatever the charge", 1, 0, 2, 40, kBatteryCharged, "battery_charging_100.png"},
      {"charging shows the charge", 1, 0, 3, 57, kBatteryCharging, "battery_charging_57.png"},
      {"discharging", 1, 0, 0, 40, kBatteryDischarging, "battery_discharging_40.png"},
      {"charge unreadable", 1, 0, 1, {}, kBatteryDischarging, "battery_discharging_255.png"},
      {"bad flag other than 1 ignored", 1, 2, 0, 40, kBatteryDischarging, "battery_discharging_40.png"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Smc(row.bbin, row.bbad, row.bsin, row.charge);
    UINT32 charge = 0;
    BatteryState state;
    BatteryReadChargeAndState(&charge, &state);
    EXPECT_EQ(state, row.state);
    DUView *view = nullptr;
    BatteryMonitor *monitor = BatteryMonitorCreate(&view, screen_, archive_, nullptr, nullptr);
    if (!row.image) {
      EXPECT_EQ(monitor, nullptr);
      EXPECT_EQ(view, nullptr);
      continue;
    }
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(Shown(view), row.image);
    BatteryMonitorDestroy(monitor);
    DUViewDestroy(view);
  }
}

TEST_F(BatteryMonitorTest, OneSwapPerChargeChangeKeepingPlaceAndTransparency) {
  Smc(1, 0, 3, 57);
  monitor_ = BatteryMonitorCreate(&view_, screen_, archive_, Changed, &changes_);
  ASSERT_NE(monitor_, nullptr);
  EXPECT_EQ(changes_, 1);  // the first image
  ASSERT_EQ(Shown(view_), "battery_charging_57.png");
  DUViewSetOrigin(view_, {900, 2});
  DUViewSetTransparency(view_, 40);
  ASSERT_EQ(DUScreenAddView(screen_, view_), EFI_SUCCESS);
  const DUView *first = view_;

  Advance(2'000'000);  // a tick with nothing changed
  EXPECT_EQ(view_, first);
  EXPECT_EQ(changes_, 1);

  simfw::SetSmcValue("BRSC", {0, 56});
  Advance(2'000'000);
  EXPECT_EQ(changes_, 2);
  EXPECT_EQ(Shown(view_), "battery_charging_56.png");
  EXPECT_EQ(view_->screen, screen_);
  EXPECT_EQ(view_->transparency, 40);
  EXPECT_EQ(view_->frame.x, 900);

  simfw::SetSmcValue("BSIn", {0});  // unplugged at the same charge: the state alone changes
  Advance(2'000'000);
  EXPECT_EQ(changes_, 3);
  EXPECT_EQ(Shown(view_), "battery_discharging_56.png");
  Advance(4'000'000);
  EXPECT_EQ(changes_, 3);

  ASSERT_EQ(BatteryMonitorDestroy(monitor_), 0u);
  monitor_ = nullptr;
  simfw::SetSmcValue("BRSC", {0, 57});
  Advance(4'000'000);
  EXPECT_EQ(changes_, 3);
  EXPECT_EQ(Shown(view_), "battery_discharging_56.png");
}

TEST_F(BatteryMonitorTest, AMissingImageKeepsTheOldViewAndTriesAgainOnlyAfterTheNextChange) {
  Smc(1, 0, 3, 57);
  monitor_ = BatteryMonitorCreate(&view_, screen_, archive_, Changed, &changes_);
  ASSERT_NE(monitor_, nullptr);
  simfw::SetSmcValue("BRSC", {0, 12});  // no picture for 12
  Advance(2'000'000);
  EXPECT_EQ(Shown(view_), "battery_charging_57.png");
  EXPECT_EQ(changes_, 1);
  const int reports = ConsoleCount("battery_charging_12.png");
  EXPECT_GE(reports, 1);
  Advance(2'000'000);
  EXPECT_EQ(ConsoleCount("battery_charging_12.png"), reports);
}

}  // namespace
