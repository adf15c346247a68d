// The window's life and its footer: create and the login archive, the canaries, one user opening straight in
// the login pane, an accepted password with its exit record, the restart and shut-down buttons.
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
