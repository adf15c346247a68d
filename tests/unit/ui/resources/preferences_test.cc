// System preferences: the entries' defaults without the archive, their first byte, and a wrongly sized entry.
#include <gtest/gtest.h>

#include "lib/pool.h"
#include "sim/image_conversion_protocol.h"
#include "sim/png_writer.h"
#include "ui/resources/archive_images.h"
#include "ui/resources/preferences.h"
#include "ui/resources/resource_archive.h"
#include "unit/ui/archive_writer.h"
#include "unit/ui/ui_machine.h"

namespace {

class Preferences : public UiMachine {
 protected:
  bool WithDisplay() override { return false; }
  void TearDown() override {
    SystemPreferencesDestroy(prefs_);
    LWPixelBufferForgetDecoder();
    UiMachine::TearDown();
  }
  void WithArchive(const std::vector<ArchiveFixtureEntry> &entries) {
    bytes_ = BuildArchive(entries);
    prefs_ = static_cast<SystemPreferences *>(AllocateZeroPool(sizeof(SystemPreferences)));
    ASSERT_EQ(ArchiveCreateWithData(bytes_.data(), bytes_.size(), &prefs_->archive), 0u);
  }
  std::vector<uint8_t> bytes_;
  SystemPreferences *prefs_ = nullptr;
};

TEST_F(Preferences, WithoutTheArchiveEveryLookupGivesItsDefault) {
  ASSERT_EQ(SystemPreferencesCreate(&prefs_, nullptr), 0u);
  ASSERT_NE(prefs_, nullptr);
  EXPECT_EQ(ConsoleCount("Could not load preferences.efires"), 1);
  EXPECT_TRUE(PreferencesIsIMEnabled(prefs_));
  EXPECT_FALSE(PreferencesShowGuest(prefs_));
  DUSize size;
  EXPECT_EQ(PreferencesRibbonImage(prefs_, &size), nullptr);
  EXPECT_EQ(SystemPreferencesCreate(nullptr, nullptr), 1u);
  EXPECT_EQ(ConsoleCount("sysPref is NULL"), 1);
}

TEST_F(Preferences, EntriesAreReadByTheirFirstByte) {
  ASSERT_EQ(simfw::InstallImageConversion(), EFI_SUCCESS);
  uint32_t pixels[2] = {0x123456, 0x654321};
  WithArchive({{"preferences_isIMEnabled.int32", {0, 1, 1, 1}},
               {"preferences_showGuest.int32", {1, 0}},  // short: still used, and reported
               {"preferences_good_samaritan_message_ribbon.png", EncodePngBgrx(pixels, 2, 1, 2)}});
  EXPECT_FALSE(PreferencesIsIMEnabled(prefs_));
  EXPECT_EQ(ConsoleCount("expected to be 4 bytes"), 0);
  EXPECT_TRUE(PreferencesShowGuest(prefs_));
  EXPECT_EQ(ConsoleCount("Size of filename:preferences_showGuest.int32 is expected to be 4 bytes"), 1);
  DUSize size = {};
  DUPixel *ribbon = PreferencesRibbonImage(prefs_, &size);
  ASSERT_NE(ribbon, nullptr);
  EXPECT_EQ(size.width, 2);
  EXPECT_EQ(ribbon[1].red, 0x65);
  FreePoolIfAny(ribbon);
}

}  // namespace
