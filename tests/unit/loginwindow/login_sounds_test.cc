// Spoken feedback on simfw's audio devices: a named sound plays for its length, sounds that arrive meanwhile
// wait in the five-entry queue (the oldest giving way), and beeps go to the beep generator or the audio codec.
#include <gtest/gtest.h>

#include "handoff/device_tree.h"
#include "handoff/platform_model.h"
#include "lib/firmware_services.h"
#include "loginwindow/login_sounds.h"
#include "platform/beep_gen.h"
#include "sim/audio_protocols.h"
#include "ui/hardware/early_model.h"
#include "unit/loginwindow/login_window_fixture.h"
#include "unit/loginwindow/wave_fixture.h"

namespace {

// Plays sounds and beeps on the simulated audio devices and checks what reached them through
// simfw's call log. A test installs the devices and the sound archive it needs, calls Open to make
// the window for its one user, and then acts. Simulated time carries a recording to its end, so
// AdvanceUs is what lets queued sounds start. Teardown destroys the sounds before the base class
// teardown runs.
class LoginSounds : public LoginWindowMachine {
 protected:
  void SetUp() override {
    LoginWindowMachine::SetUp();
    // An early-model answer remembered from another test would change the units of the beeps.
    ForgetEarlyModel();
  }
  void TearDown() override {
    _LW_SoundsDestroy(lw_.get());
    LoginWindowMachine::TearDown();
  }
  void WithSounds(std::vector<std::string> names, uint32_t ms = 300) {
    std::vector<ArchiveFixtureEntry> entries;
    for (const std::string &n : names) entries.push_back({"sound_SCREFIAudio." + n, Wave(n, ms)});
    PlaceArchive("sound.efires", entries);
  }
  void Open() { Create({&user_.ref}); }
  // The titles of the recordings played so far, in order.
  static std::vector<std::string> Played() {
    std::vector<std::string> names;
    for (const simfw::CallRecord &c : simfw::CallsTo("HdAudio.Play")) names.push_back(c.detail);
    return names;
  }
  // WithSounds stores under the same prefix, so "A" here asks for sound_SCREFIAudio.A. TRUE also
  // comes back for a sound that is merely queued.
  BOOLEAN Play(const std::string &name) {
    return _LW_NarrixPlaySound(lw_.get(), ("sound_SCREFIAudio." + name).c_str());
  }
  TestUser user_{{"ada"}};
};

TEST_F(LoginSounds, SixSoundsWhileOnePlaysDropTheFirstQueuedAndPlayTheRestInOrder) {
  ASSERT_EQ(simfw::InstallAudio(), EFI_SUCCESS);
  WithSounds({"A", "B", "C", "D", "E", "F", "G"});
  Open();
  ASSERT_TRUE(Play("A"));
  for (const char *name : {"B", "C", "D", "E", "F", "G"}) EXPECT_TRUE(Play(name));
  EXPECT_EQ(Played(), (std::vector<std::string>{"A"}));
  Advance(250'000);
  EXPECT_EQ(Played().size(), 1u);  // A lasts 300 ms
  Advance(100'000);
  EXPECT_EQ(Played(), (std::vector<std::string>{"A", "C"}));
  Advance(2'000'000);
  EXPECT_EQ(Played(), (std::vector<std::string>{"A", "C", "D", "E", "F", "G"}));
  // Each began when the one before had ended.
  std::vector<simfw::CallRecord> plays = simfw::CallsTo("HdAudio.Play");
  for (size_t i = 1; i < plays.size(); i++) EXPECT_GE(plays[i].time_us - plays[i - 1].time_us, 300'000u) << i;
  EXPECT_FALSE(lw_->sounds.busy);
  ASSERT_TRUE(Play("B"));  // an idle device plays at once
  EXPECT_EQ(Played().back(), "B");
}

TEST_F(LoginSounds, WhatCannotPlayIsReported) {
  struct Row {
    const char *what;
    bool audio, archive;
    const char *name;
    BOOLEAN result;
    const char *message;
  } rows[] = {
      {"no name", true, true, nullptr, true, nullptr},
      {"unknown sound", true, true, "Nope", false, "ArchiveGetData failed for sound_SCREFIAudio.Nope"},
      {"no audio protocol", false, true, "A", false, "gOrvelHighDefinitionAudioProtocolGuid not found"},
      {"no sound archive", true, false, "A", false, "Could not load sound.efires"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // gtest sets the fixture up once per test, so each row swaps in a new machine by hand; gtest's
    // own TearDown ends the last one.
    TearDown();
    SetUp();
    if (row.audio) ASSERT_EQ(simfw::InstallAudio(), EFI_SUCCESS);
    if (row.archive) WithSounds({"A"});
    Open();
    simfw::ClearConsoleText();
    // A null name must bypass Play, which would append it to a std::string. It counts as success
    // although nothing plays.
    EXPECT_EQ(row.name ? Play(row.name) : _LW_NarrixPlaySound(lw_.get(), nullptr), row.result);
    if (row.message) EXPECT_EQ(ConsoleCount(row.message), 1);
    EXPECT_TRUE(Played().empty());
  }
}

TEST_F(LoginSounds, BeepsPreferTheGeneratorAndFallBackOnTheCodec) {
  ASSERT_EQ(simfw::InstallAudio(), EFI_SUCCESS);
  Open();
  _LW_Beep(lw_.get(), 2);
  std::vector<simfw::CallRecord> beeps = simfw::CallsTo("BeepGen.Beep");
  ASSERT_EQ(beeps.size(), 2u);
  EXPECT_EQ(beeps[0].args, (std::vector<uint64_t>{1, 0, 400}));
  EXPECT_EQ(beeps[1].args, (std::vector<uint64_t>{2, 200, 150}));

  // Without the generator the codec beeps, with the same values.
  EFI_HANDLE handle = nullptr;
  UINTN size = sizeof(handle);
  ASSERT_EQ(gFirmware.BootServices->LocateHandle(ByProtocol, &gOrvelBeepGenProtocolGuid, nullptr, &size, &handle),
            EFI_SUCCESS);
  VOID *generator = nullptr;
  ASSERT_EQ(gFirmware.BootServices->HandleProtocol(handle, &gOrvelBeepGenProtocolGuid, &generator), EFI_SUCCESS);
  ASSERT_EQ(gFirmware.BootServices->UninstallProtocolInterface(handle, &gOrvelBeepGenProtocolGuid, generator),
            EFI_SUCCESS);
  _LW_Beep(lw_.get(), 3);
  std::vector<simfw::CallRecord> codec = simfw::CallsTo("HdAudio.Beep");
  ASSERT_EQ(codec.size(), 1u);
  EXPECT_EQ(codec[0].args, (std::vector<uint64_t>{3, 200, 150}));
}

TEST_F(LoginSounds, NoBeepDeviceIsReported) {
  Open();
  _LW_Beep(lw_.get(), 1);
  EXPECT_EQ(ConsoleCount("Cannot located protocol for BeepGen"), 1);
}

}  // namespace

namespace {

TEST_F(LoginSounds, AnEarlyModelBeepsInFinerUnits) {
  ASSERT_EQ(simfw::InstallAudio(), EFI_SUCCESS);
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  const std::u16string model = u"Velbook2,1";
  // The size is in bytes and includes the terminator: (10 + 1) * 2 = 22.
  ASSERT_NE(DTAddProperty(DTLookup("/efi/platform", true), "Model", static_cast<UINT32>((model.size() + 1) * 2),
                          model.c_str(), true),
            nullptr);
  // A name remembered before the property existed would hide it, so it is dropped before the
  // window is made.
  ForgetPlatformModelName();
  Open();
  _LW_Beep(lw_.get(), 1);
  std::vector<simfw::CallRecord> beeps = simfw::CallsTo("BeepGen.Beep");
  ASSERT_EQ(beeps.size(), 2u);
  // 1000 times the 200 and 150 that the tests above expect.
  EXPECT_EQ(beeps[1].args, (std::vector<uint64_t>{1, 200000, 150000}));
  DTFree();
  ForgetPlatformModelName();
  ForgetEarlyModel();
}

}  // namespace
