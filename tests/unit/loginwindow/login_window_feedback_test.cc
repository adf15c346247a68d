// The window's battery view, message ribbon, spoken feedback and typing feedback on simfw: the battery picture
// in the corner follows the SMC while the window runs, the ribbon shows the preferences' message and then the
// recovery message, the Narrix pane speaks each step in order, and the go and hint buttons follow the password
// field's text.
#include "sim/audio_protocols.h"
#include "ui/widgets/battery_monitor.h"
#include "ui/widgets/message_ribbon.h"
#include "unit/loginwindow/login_window_fixture.h"
#include "unit/loginwindow/wave_fixture.h"

namespace {

// Adds a way to read spoken sounds back from the simulator's call log. Run() does not return
// before the window has ended, so each test queues its keys, probes and closing click first and
// checks what was recorded afterwards.
class LoginWindowFeedback : public LoginWindowMachine {
 protected:
  // Takes the detail of each play call in call order, so a comparison with it covers order and
  // repeats as well. The names expected below are the titles given to Wave, without the archive
  // prefix.
  static std::vector<std::string> Played() {
    std::vector<std::string> names;
    for (const simfw::CallRecord &c : simfw::CallsTo("HdAudio.Play")) names.push_back(c.detail);
    return names;
  }
};

// The charge and the charging state are changed while the window runs, and each change has 2.4 s
// of virtual time to show before the next note.
TEST_F(LoginWindowFeedback, TheBatteryViewFollowsTheSmcInTheTopRightCorner) {
  // SetUp installed BATP as 0; this set gives 1 and adds the charge and charging keys. The 57 in
  // BRSC matches the number in the first picture's name.
  ASSERT_EQ(simfw::InstallSmcIo({{"MSLD", {0}}, {"BATP", {1}}, {"BBIN", {1}}, {"BBAD", {0}}, {"BSIn", {0}},
                                 {"BRSC", {0, 57}}}),
            EFI_SUCCESS);
  std::vector<ArchiveFixtureEntry> pictures;
  for (auto [name, width] : {std::pair{"battery_discharging_57.png", 30}, {"battery_discharging_56.png", 30},
                             {"battery_charging_56.png", 40}}) {
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * 14, 0x30C030);
    pictures.push_back({name, EncodePngBgrx(pixels.data(), width, 14, width)});
  }
  PlaceArchive("battery.efires", pictures);
  TestUser ada({"ada"});
  Create({&ada.ref});
  // The frame is copied because the window swaps its battery view during the run. The view pointer
  // is only compared later, never followed.
  struct Seen {
    const DUView *view;
    DURect frame;
    bool visible;
  };
  std::vector<Seen> seen;
  auto note = [&] { seen.push_back({lw_->batteryView, lw_->batteryView->frame, lw_->batteryView->visible != 0}); };
  Probe(1000, note);
  Probe(1100, [] { simfw::SetSmcValue("BRSC", {0, 56}); });
  Probe(3500, note);
  Probe(3600, [] { simfw::SetSmcValue("BSIn", {3}); });
  Probe(6000, note);
  // The click is wrapped in a probe so that restartButton is read at 6100 ms, not while the script
  // is being queued.
  Probe(6100, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  ASSERT_EQ(seen.size(), 3u);
  // The right edge stays 4 pixels from the screen's edge whatever the width: a 30 pixel picture
  // starts at W - 34, the 40 pixel one at W - 44.
  const INT32 W = screen_->size.width;
  EXPECT_NE(seen[1].view, seen[0].view);
  EXPECT_NE(seen[2].view, seen[1].view);
  for (const Seen &s : seen) {
    EXPECT_TRUE(s.visible);
    EXPECT_EQ(s.frame.y, 2);
    EXPECT_EQ(s.frame.x + s.frame.width, W - 4);
  }
  EXPECT_EQ(seen[2].frame.width, 40);  // the wider picture is laid out again
  EXPECT_EQ(lw_->batteryView->screen, screen_);
}

// The archive is present, so its absence cannot be why there is no view; only the BATP value of 0
// from SetUp stands against it.
TEST_F(LoginWindowFeedback, NoBatteryKeysNoBatteryView) {
  PlaceArchive("battery.efires", {{"battery_missing.png", Bytes("unused")}});
  TestUser ada({"ada"});
  Create({&ada.ref});
  Probe(500, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(lw_->batteryMonitor, nullptr);
  EXPECT_EQ(lw_->batteryView, nullptr);
}

// The preferences' picture is the text of a toolkit message ribbon, drawn through its band; a minute into a
// run with the recovery flag, the recovery message takes the same ribbon's text.
TEST_F(LoginWindowFeedback, ThePreferencesRibbonIsAMessageRibbonThatTheRecoveryMessageReuses) {
  PlaceArchive("preferences.efires", {{"preferences_good_samaritan_message_ribbon.png", SolidPng(300, 32, 0x224466)}});
  std::vector<ArchiveFixtureEntry> login = LoginArchive();
  login.push_back({"loginui_recovery_ribbon.png", SolidPng(400, 30, 0x664422)});
  PlaceArchive("loginui.efires", login);
  TestUser alice({"alice"}), bob({"bob"});
  Create({&alice.ref, &bob.ref}, {}, /*recoveryMessage=*/true);
  struct Look {
    const DUView *view = nullptr;
    bool ribbon = false, band = false;
    DUSize text{};
    uint32_t centre = 0;
    DURect frame{};
  } early, late;
  auto look = [this](Look *l) {
    DUView *v = lw_->messageRibbon;
    l->view = v;
    UIMessageRibbon *r = UIMessageRibbonRecord(v);
    l->ribbon = r != nullptr;
    if (!r) return;
    l->band = r->band != nullptr;
    l->text = r->textSize;
    const DUPixel &p = v->pixels[(v->imageSize.height / 2) * v->imageSize.width + v->imageSize.width / 2];
    l->centre = (uint32_t(p.red) << 16) | (uint32_t(p.green) << 8) | p.blue;
    l->frame = v->frame;
  };
  Probe(1000, [&] { look(&early); });
  Probe(62'000, [&] {
    look(&late);
    Click(0, lw_->restartButton);
  });
  ASSERT_EQ(Run(), 0u);
  ASSERT_TRUE(early.ribbon);
  EXPECT_TRUE(early.band);
  EXPECT_EQ(early.text.width, 300);
  EXPECT_EQ(early.centre, 0x224466u);
  ASSERT_TRUE(late.ribbon);
  EXPECT_EQ(late.view, early.view);
  EXPECT_EQ(late.text.width, 400);
  EXPECT_EQ(late.centre, 0x664422u);
  // Centred, its bottom 129 above the screen's.
  EXPECT_EQ(late.frame.x + late.frame.width / 2, screen_->size.width / 2);
  EXPECT_EQ(late.frame.y + late.frame.height, screen_->size.height - 129);
}

// The two letters of each password give a beep apiece, while the letters of the name give none.
// NarrixOff is in the archive but must not be heard.
TEST_F(LoginWindowFeedback, TheNarrixPaneSpeaksEachStepInOrder) {
  ASSERT_EQ(simfw::InstallAudio(), EFI_SUCCESS);
  std::vector<ArchiveFixtureEntry> sounds;
  for (const char *name : {"NarrixOn", "NarrixOff", "Username", "Password", "UsernameOrPasswordIncorrect", "Beep"})
    sounds.push_back({std::string("sound_SCREFIAudio.") + name, Wave(name, 150)});
  PlaceArchive("sound.efires", sounds);
  TestUser alice({"alice"}), bob({"bob"});
  Create({&alice.ref, &bob.ref});
  Accept({u"pw"});
  Key(500, kF5, kCommand);
  Key(Type(1500, u"bob"), kReturn);
  Key(Type(2500, u"xy"), kReturn);  // refused
  // The refused text was entered at 2540 ms, which leaves almost 2.5 s for the refusal and its 150
  // ms phrase before new text arrives.
  Key(Type(5000, u"pw"), kReturn);
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(exit_.exitCode, kLWExitPasswordAccepted);
  EXPECT_EQ(Played(), (std::vector<std::string>{"NarrixOn", "Username", "Password", "Beep", "Beep",
                                                "UsernameOrPasswordIncorrect", "Beep", "Beep"}));
  // The accepted password is three beeps; nothing fell back to beeping before.
  std::vector<simfw::CallRecord> beeps = simfw::CallsTo("BeepGen.Beep");
  ASSERT_EQ(beeps.size(), 2u);
  EXPECT_EQ(beeps[1].args[0], 3u);
}

// The audio device is there but no sound.efires is placed, so the recordings alone are missing and
// the beep generator has to stand in.
TEST_F(LoginWindowFeedback, WithoutSoundsTheNarrixPaneBeepsOnFocus) {
  ASSERT_EQ(simfw::InstallAudio(), EFI_SUCCESS);
  TestUser alice({"alice"}), bob({"bob"});
  Create({&alice.ref, &bob.ref});
  Key(500, kF5, kCommand);
  Key(Type(1500, u"bob"), kReturn);
  Probe(2500, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  EXPECT_TRUE(Played().empty());
  std::vector<uint64_t> counts;
  // Calls with a zero second argument are left out; the rest keep their order, so the comparison
  // checks which field was announced first.
  for (const simfw::CallRecord &c : simfw::CallsTo("BeepGen.Beep"))
    if (c.args[1] != 0) counts.push_back(c.args[0]);
  EXPECT_EQ(counts, (std::vector<uint64_t>{1, 2}));  // the name field, then the password field
}

// A single user opens straight in the login pane, so the letter reaches the password field without
// choosing anyone. The notes catch the field empty, with one letter, and empty again.
TEST_F(LoginWindowFeedback, GoAndHintButtonsFollowThePasswordText) {
  TestUser ada({"ada"}), master({"@@master"});
  Create({&ada.ref}, {.master = &master.ref});
  struct Buttons {
    bool go, hint;
  };
  std::vector<Buttons> seen;
  auto note = [&] { seen.push_back({lw_->goButton->visible != 0, lw_->passwordHintButton->visible != 0}); };
  Probe(500, note);
  Type(600, u"a");
  Probe(800, note);
  Key(900, 0x2A /* backspace */);
  Probe(1100, note);
  Probe(1200, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].go);
  EXPECT_TRUE(seen[0].hint);
  EXPECT_TRUE(seen[1].go);
  EXPECT_FALSE(seen[1].hint);
  EXPECT_FALSE(seen[2].go);
  EXPECT_TRUE(seen[2].hint);
}

}  // namespace
