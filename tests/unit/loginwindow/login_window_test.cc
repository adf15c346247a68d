// The window's life and its footer: create and the login archive, the canaries, one user opening straight in
// the login pane, an accepted password with its exit record, the restart and shut-down buttons.
#include "graphics/gamma.h"
#include "lib/pool.h"
#include "sim/graphics_protocols.h"
#include "ui/drawing/cursor.h"
#include "ui/widgets/users_carousel.h"
#include "unit/loginwindow/login_window_fixture.h"

namespace {

using LoginWindowTest = LoginWindowMachine;

TEST_F(LoginWindowTest, CreateNeedsTheLoginArchive) {
  std::filesystem::remove_all(std::filesystem::path(dir_) / "usr");
  TestUser alice({"alice"});
  LWUserRef *users[] = {&alice.ref};
  EXPECT_EQ(LoginWindowCreate(lw_.get(), screen_, root_, 1, users, nullptr, nullptr, nullptr, nullptr, true, false,
                              false, VerifyThunk, nullptr),
            1u);
  EXPECT_NE(Console().find("Impossible to load loginui.efires Archive ===> ABORT: we don't even have minimal UI support"),
            std::string::npos);
  // Nothing may run the record as a window afterwards.
  EXPECT_EQ(LoginWindowRunRunLoop(lw_.get(), &exit_, nullptr, nullptr), 1u);
  EXPECT_NE(Console().find("Login window has no valid canaries. RunLoop will not run"), std::string::npos);
  EXPECT_EQ(Console().find("Validation of text fields failed"), std::string::npos);
}

TEST_F(LoginWindowTest, AnAutomaticallySelectedUserOutsideTheUsersIsIgnored) {
  TestUser alice({"alice"}), bob({"bob"}), stranger({"eve"});
  Create({&alice.ref, &bob.ref}, {.autoSelected = &stranger.ref});
  EXPECT_EQ(lw_->automaticallySelectedUser, nullptr);
  EXPECT_NE(Console().find("'automaticallySelectedUser' is not part of the panel's 'users'"), std::string::npos);
}

TEST_F(LoginWindowTest, BrokenCanariesStopRunAndDestroy) {
  TestUser alice({"alice"});
  Create({&alice.ref});
  for (CHAR8 *canary : {lw_->canaryHead, lw_->canaryTail}) {
    CHAR8 saved = canary[3];
    canary[3] ^= 0x20;
    simfw::ClearConsoleText();
    EXPECT_EQ(LoginWindowRunRunLoop(lw_.get(), &exit_, nullptr, nullptr), 1u);
    EXPECT_EQ(LoginWindowDestroy(lw_.get()), 1u);
    EXPECT_EQ(ConsoleCount("Login window has no valid canaries. RunLoop will not run"), 1);
    EXPECT_EQ(ConsoleCount("Login window has no valid canaries. Destroy operation canceled."), 1);
    EXPECT_EQ(lw_->loginuiArchive != nullptr, true);  // destroy did nothing
    canary[3] = saved;
  }
  EXPECT_EQ(LoginWindowRunRunLoop(nullptr, &exit_, nullptr, nullptr), 1u);
}

TEST_F(LoginWindowTest, OneUserOpensInTheLoginPaneAndAnAcceptedPasswordEndsTheRun) {
  TestUser alice({"alice"});
  Create({&alice.ref});
  Accept({u"secret"});
  bool focusedAtStart = false;
  UINT32 paneAtStart = 99;
  Probe(50, [&] {
    focusedAtStart = UIPasswordTextFieldHasFocus(lw_->passwordField);
    paneAtStart = lw_->paneState;
  });
  Key(Type(500, u"secret"), kReturn);
  ASSERT_EQ(Run(), 0u);
  EXPECT_TRUE(focusedAtStart);
  EXPECT_EQ(paneAtStart, kLWPaneLogin);
  EXPECT_EQ(exit_.exitCode, kLWExitPasswordAccepted);
  EXPECT_EQ(exit_.selectedUser, &alice.ref);
  EXPECT_EQ(exit_.overrideUser, nullptr);
  ASSERT_EQ(verify_calls_.size(), 1u);
  EXPECT_EQ(verify_calls_[0].user, &alice.ref);
  // The typed text is gone from every field once the run ends.
  for (DUView *field : {lw_->passwordField, lw_->nameField, lw_->recoveryField})
    for (UINT32 type : kEFIKeyboardTypes) EXPECT_EQ(UIPasswordTextFieldGetPassword(field, type)[0], 0);
  // The progress bar replaces the window: centred, its top at two thirds of the height, fully shown.
  ASSERT_NE(lw_->progressBar, nullptr);
  EXPECT_EQ(lw_->progressBar->frame.x, (1024 - 200) / 2);
  EXPECT_EQ(lw_->progressBar->frame.y, 768 * 2 / 3);
  EXPECT_EQ(lw_->progressBar->transparency, 0);
  EXPECT_EQ(lw_->passwordField->transparency, 255);
}

TEST_F(LoginWindowTest, ARecoveryMessageRunShowsNoProgressBar) {
  TestUser alice({"alice"});
  Create({&alice.ref}, {}, /*recoveryMessage=*/true);
  Accept({u"pw"});
  Key(Type(500, u"pw"), kReturn);
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(exit_.exitCode, kLWExitPasswordAccepted);
  EXPECT_EQ(lw_->progressBar, nullptr);
}

TEST_F(LoginWindowTest, FooterButtonsEndTheRunWithTheirCodes) {
  struct Row {
    DUView *LoginWindow::*button;
    UINT32 code;
  } rows[] = {{&LoginWindow::restartButton, kLWExitRestart}, {&LoginWindow::shutdownButton, kLWExitShutdown}};
  for (const Row &row : rows) {
    TestUser alice({"alice"}), bob({"bob"});
    if (created_) LoginWindowDestroy(lw_.get());
    Create({&alice.ref, &bob.ref});
    // Placed after the window is built: the click goes where the button is then.
    At(100, [&, row] {
      DUView *b = lw_.get()->*row.button;
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->frame.y, 768 - 94);
      Click(0, b);
    });
    ASSERT_EQ(Run(), 0u);
    EXPECT_EQ(exit_.exitCode, row.code);
    EXPECT_LT(RanForMs(), 1000u);
  }
}

}  // namespace

namespace {

// Footer buttons wider than their spacing move apart; the password frame sits just below the middle, the name
// frame above it, the users view above both; the shake offset moves the frames and fields only.
TEST_F(LoginWindowMachine, LayoutPlacesTheFooterAndTheFields) {
  struct Row {
    int footerWidth;
    INT32 restartCentre, shutdownCentre;
  } rows[] = {{30, 512 - 47, 512 + 47}, {110, 512 - 47, 512 + 47}, {150, 512 - 47 - 36, 512 + 47 + 36}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.footerWidth);
    std::vector<ArchiveFixtureEntry> entries = LoginArchive();
    for (ArchiveFixtureEntry &e : entries)
      if (e.name.rfind("loginui_restart_", 0) == 0 || e.name.rfind("loginui_shutdown_", 0) == 0) {
        std::vector<uint32_t> pixels(static_cast<size_t>(row.footerWidth) * 20, 0x808080);
        e.data = EncodePngBgrx(pixels.data(), row.footerWidth, 20, row.footerWidth);
      }
    PlaceArchive("loginui.efires", entries);
    if (created_) LoginWindowDestroy(lw_.get());
    TestUser alice({"alice"}), bob({"bob"});
    Create({&alice.ref, &bob.ref});
    ASSERT_EQ(_LW_CreateViews(lw_.get()), 0u);
    ASSERT_EQ(_LW_PositionUIElements(lw_.get(), 0, 0), 0u);
    const DURect restart = lw_->restartButton->frame, shutdown = lw_->shutdownButton->frame;
    EXPECT_EQ(restart.x + restart.width / 2, row.restartCentre);
    EXPECT_EQ(shutdown.x + shutdown.width / 2, row.shutdownCentre);
    EXPECT_EQ(restart.y, 768 - 94);
    const DURect pw = lw_->passwordNoFocusFrame->frame, name = lw_->nameNoFocusFrame->frame;
    EXPECT_EQ(pw.x, 512 - 100);
    EXPECT_EQ(pw.y, 384 - 15 + 8);
    EXPECT_EQ(name.y, 384 - 15 - 17 - 12);
    EXPECT_EQ(lw_->usersView->frame.y + lw_->usersView->frame.height, 384 - 8);
    // The field sits in the middle of its frame; the go button overlaps the frame's right end by 8.
    const DURect field = lw_->passwordField->frame;
    EXPECT_EQ(field.x, pw.x + (200 - 124) / 2);
    EXPECT_EQ(field.y, pw.y + (30 - 17) / 2);
    EXPECT_EQ(lw_->goButton->frame.x, pw.x + 200 - 8);
    ASSERT_EQ(_LW_PositionUIElements(lw_.get(), -13, 0), 0u);
    EXPECT_EQ(lw_->passwordField->frame.x, field.x - 13);
    EXPECT_EQ(lw_->restartButton->frame.x, restart.x);
  }
}

}  // namespace

namespace {

TEST_F(LoginWindowMachine, TheBootLogoStaysForItsDelayThenFadesAway) {
  DUView *logo = nullptr;
  ASSERT_EQ(DUViewCreate(&logo, DURectMake(100, 100, 20, 20)), EFI_SUCCESS);
  std::vector<DUPixel> white(20 * 20, DUColor(0xFF, 0xFF, 0xFF, 0));
  logo->pixels = static_cast<DUPixel *>(AllocateCopyPool(white.size() * sizeof(DUPixel), white.data()));
  logo->imageSize = {20, 20};
  ASSERT_EQ(DUScreenAddView(screen_, logo), EFI_SUCCESS);
  ASSERT_EQ(DUScreenDraw(screen_), EFI_SUCCESS);
  EXPECT_EQ(Pixel(110, 110), 0xFFFFFFu);
  TestUser alice({"alice"}), bob({"bob"});
  Create({&alice.ref, &bob.ref});
  ASSERT_EQ(LoginWindowStartOrvelLogoTimer(lw_.get()), 0u);
  uint64_t gone_at = 0;
  bool shown_at_1s = false;
  std::function<void()> poll = [&] {
    bool on = false;
    for (ListEntry *e = ListNext(&screen_->views); e != &screen_->views; e = ListNext(e))
      if (LIST_RECORD(e, DUView, screenLink) == logo) on = true;
    if (simfw::NowUs() - start_us_ < 1'000'000) shown_at_1s = on && logo->transparency == 0;
    if (!on && !gone_at) {
      gone_at = simfw::NowUs() - start_us_;
      Click(100, lw_->restartButton);
    } else {
      At(5, poll);
    }
  };
  At(5, poll);
  start_us_ = simfw::NowUs();
  ASSERT_EQ(LoginWindowRunRunLoop(lw_.get(), &exit_, logo, nullptr), 0u);
  EXPECT_TRUE(shown_at_1s);
  EXPECT_EQ(Pixel(110, 110), 0x404040u);  // the logo's place shows the background again
  // 1.5 s of delay, then 20 steps of 10 ms up to full transparency.
  EXPECT_GE(gone_at, 1'700'000u);
  EXPECT_LT(gone_at, 1'800'000u);
  EXPECT_EQ(exit_.exitCode, kLWExitRestart);
}

// The automatic selection is looked up among the users shown; a miss is reported, a hit is not.
TEST_F(LoginWindowMachine, AnAutomaticallySelectedUserNotShownIsReported) {
  TestUser alice({"alice"}), bob({"bob"}), carol({"carol"});
  for (TestUser *chosen : {&bob, &carol}) {
    SCOPED_TRACE(chosen->names_[0]);
    simfw::ClearConsoleText();
    if (created_) ASSERT_EQ(LoginWindowDestroy(lw_.get()), 0u);
    lw_ = std::make_unique<LoginWindow>();
    Create({&alice.ref, &bob.ref}, {.autoSelected = &chosen->ref});
    Probe(500, [&] { Click(0, lw_->restartButton); });
    ASSERT_EQ(Run(), 0u);
    EXPECT_EQ(ConsoleCount("**** ERROR LoginWindowRunRunLoop Cannot find user to automatically select\n"),
              chosen == &carol ? 1 : 0);
  }
}

// A run with one user does not report the single tile's unregistering: it never listened in the login pane.
TEST_F(LoginWindowMachine, AOneUserRunEndsWithoutTheTilesUnregisterError) {
  TestUser alice({"alice"});
  Create({&alice.ref});
  Probe(500, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(ConsoleCount("UISingleTileViewUnregisterForEvents"), 0) << Console();
}

// DUCursorCreate by name finds the pointer among the window's pictures while the window lives.
TEST_F(LoginWindowMachine, ACursorByNameComesFromTheWindowsPictures) {
  TestUser alice({"alice"});
  Create({&alice.ref});
  DUView *cursor = nullptr;
  ASSERT_EQ(DUCursorCreate(&cursor, "loginui_passdot.png", {50, 50}), EFI_SUCCESS);
  EXPECT_EQ(cursor->imageSize.width, 6);
  EXPECT_EQ(cursor->frame.x, 50 - DUCursorHotSpot());
  EXPECT_EQ(DUViewDestroy(cursor), EFI_SUCCESS);
  EXPECT_EQ(DUCursorCreate(&cursor, "absent.png", {0, 0}), EFI_NOT_FOUND);
  ASSERT_EQ(LoginWindowDestroy(lw_.get()), 0u);
  created_ = false;
  EXPECT_EQ(DUCursorCreate(&cursor, "loginui_passdot.png", {0, 0}), EFI_NOT_FOUND);
}

// A modifier pressed or released with no other key brings the pointer view up to date: it is drawn again where
// it is, whichever modifier it was; a shift also sets the carousel's pace, back on release.
TEST_F(LoginWindowMachine, AModifierAloneRedrawsThePointer) {
  TestUser alice({"alice"});
  Create({&alice.ref});
  DUView *cursor = nullptr;
  ASSERT_EQ(DUCursorCreate(&cursor, "loginui_passdot.png", {100, 100}), EFI_SUCCESS);
  ASSERT_EQ(DUScreenSetCursorView(screen_, cursor), EFI_SUCCESS);
  struct Step {
    UINT32 kind, modifiers;
    UINT32 pace;  // the carousel's factor after it
    bool drawn = false;
  } steps[] = {{kInputEventModifiersPressed, 0x04, 3},  {kInputEventModifiersReleased, 0x04, 3},
               {kInputEventModifiersPressed, 0x80, 3},  {kInputEventModifiersPressed, 0x02, 12},
               {kInputEventModifiersReleased, 0x02, 3}, {kInputEventModifiersReleased, 0x80, 3}};
  UINT32 pace[6] = {};
  for (int i = 0; i < 6; i++) {
    Probe(1000 + 100 * i, [&, i] {
      simfw::ClearCallLog();
      simfw::SendFirmwareEvent({{}, steps[i].kind, 0, steps[i].modifiers, 0, 0});
    });
    Probe(1050 + 100 * i, [&, i] {
      for (const std::vector<uint64_t> &r : BltRects())
        if (static_cast<INT32>(r[0]) <= cursor->frame.x && static_cast<INT32>(r[1]) <= cursor->frame.y &&
            static_cast<INT32>(r[0] + r[2]) >= cursor->frame.x + cursor->frame.width &&
            static_cast<INT32>(r[1] + r[3]) >= cursor->frame.y + cursor->frame.height)
          steps[i].drawn = true;
      pace[i] = UICarouselAnimationFactor();
    });
  }
  Probe(1700, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(steps[i].drawn);
    EXPECT_EQ(pace[i], steps[i].pace);
  }
}

// After the run nothing listens or ticks: pointer moves while the kernel cache would load, and the time that
// passes, post into no loop.
TEST_F(LoginWindowMachine, PointerMovesAfterTheRunPostNothing) {
  TestUser alice({"alice"});
  Create({&alice.ref});
  Probe(500, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  simfw::ClearConsoleText();
  for (int i = 0; i < 200; i++)
    simfw::SendFirmwareEvent({{}, kInputEventPointerMoved, kInputPointerMove, 0, 10 + i, 10});
  simfw::AdvanceUs(2'000'000);
  EXPECT_EQ(ConsoleCount("**** ERROR"), 0) << Console();
  RunLoop *left = RunLoopCurrent();
  EXPECT_TRUE(!left || left->numberOfFunctions == 0) << (left ? left->names[left->head] : "");
  EXPECT_EQ(simfw::FirmwareEventHandlers(), 0u);
}

// With a background the window fades in through the display's gamma once the logo is gone: black tables first,
// then steps up to the full ones, about 50 ms apart; without one the tables are set once.
TEST_F(LoginWindowMachine, TheBackgroundFadesInThroughTheGammaAfterTheLogo) {
  ASSERT_EQ(simfw::InstallGraphicsConfig(), EFI_SUCCESS);
  for (bool background : {true, false}) {
    SCOPED_TRACE(background);
    ForgetBootGamma();
    DUView *logo = nullptr;
    ASSERT_EQ(DUViewCreate(&logo, DURectMake(100, 100, 20, 20)), EFI_SUCCESS);
    ASSERT_EQ(DUScreenAddView(screen_, logo), EFI_SUCCESS);
    TestUser alice({"alice"});
    if (created_) ASSERT_EQ(LoginWindowDestroy(lw_.get()), 0u);
    lw_ = std::make_unique<LoginWindow>();
    Create({&alice.ref});
    DUView *backdrop = nullptr;
    if (background) {
      ASSERT_EQ(DUViewCreate(&backdrop, DURectMake(0, 0, 64, 48)), EFI_SUCCESS);
      lw_->backgroundView = backdrop;
    }
    ASSERT_EQ(LoginWindowStartOrvelLogoTimer(lw_.get()), 0u);
    const size_t before = simfw::GammaCalls().size();
    start_us_ = simfw::NowUs();
    Probe(2500, [&] { Click(0, lw_->restartButton); });
    ASSERT_EQ(LoginWindowRunRunLoop(lw_.get(), &exit_, logo, nullptr), 0u);
    std::vector<simfw::GammaCall> calls(simfw::GammaCalls().begin() + before, simfw::GammaCalls().end());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().tables[0][1023], 0xFFC0);  // the default ramp: no "boot-gamma"
    if (!background) {
      EXPECT_EQ(calls.size(), 1u);
      continue;
    }
    ASSERT_EQ(calls.size(), 11u);  // black, nine steps, the full tables
    EXPECT_EQ(calls[0].tables[0][1023], 0);
    for (size_t i = 1; i + 1 < calls.size(); i++) {
      EXPECT_GT(calls[i + 1].tables[0][1023], calls[i].tables[0][1023]) << i;
      EXPECT_GE(calls[i + 1].time_us - calls[i].time_us, 49'000u) << i;
    }
    EXPECT_GE(calls[1].time_us, start_us_ + 1'700'000);  // after the logo's delay and fade
  }
}

}  // namespace
