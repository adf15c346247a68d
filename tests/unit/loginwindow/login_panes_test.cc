// Moving between the panes: the users pane's arrows and type-select, the Narrix pane's name lookup, the guest
// popover, and a password reset through the hint popover and the recovery-key pane.
#include "ui/widgets/users_carousel.h"
#include "unit/loginwindow/login_window_fixture.h"

namespace {

using LoginPanesTest = LoginWindowMachine;

TEST_F(LoginPanesTest, UsersPaneArrowsAndTypeSelectPickTheUser) {
  TestUser alice({"alice"}), bob({"bob"}), carol({"Carol", "cc"}), master({"@@master"});
  Create({&alice.ref, &bob.ref, &carol.ref}, {.master = &master.ref, .autoSelected = &bob.ref});
  std::vector<UINT32> seen;
  std::vector<INT32> highlighted;
  auto note = [&] {
    seen.push_back(lw_->usersSelection);
    highlighted.push_back(UICarouselViewKeyboardSelectionIndex(lw_->usersView));
  };
  Probe(400, note);                   // the automatically selected user
  Key(500, kDown);
  Probe(600, note);                   // next
  Key(700, 0x04 /* a */);
  Probe(800, note);                   // "a": alice
  Key(1500, 0x06 /* c */);
  Key(1550, 0x06 /* c */);
  Probe(1650, note);                  // "cc": carol's second name, any case
  Key(2500, 0x09 /* f */);
  Probe(2600, note);                  // no match: no tile is highlighted
  Key(3000, kReturn);
  UINT32 pane = 99;
  LWUserRef *selected = nullptr;
  Probe(3500, [&] {
    pane = lw_->paneState;
    selected = lw_->selectedUser;
    Click(0, lw_->shutdownButton);
  });
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(seen, (std::vector<UINT32>{1, 2, 0, 2, 2}));
  EXPECT_EQ(highlighted, (std::vector<INT32>{1, 2, 0, 2, -1}));
  EXPECT_EQ(pane, kLWPaneLogin);
  EXPECT_EQ(selected, &carol.ref);
  EXPECT_EQ(exit_.exitCode, kLWExitShutdown);
}

TEST_F(LoginPanesTest, CommandF5OutOfNarrixWithOneUserReturnsToTheLoginPane) {
  TestUser alice({"alice"});
  Create({&alice.ref});
  std::vector<UINT32> panes;
  auto note = [&] { panes.push_back(lw_->paneState); };
  Probe(400, note);
  Key(500, kF5, kCommand);
  Probe(900, note);
  Key(1000, kF5, kCommand);
  Probe(1500, note);
  bool focused = false;
  Probe(1600, [&] {
    focused = UIPasswordTextFieldHasFocus(lw_->passwordField);
    Click(0, lw_->restartButton);
  });
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(panes, (std::vector<UINT32>{kLWPaneLogin, kLWPaneNarrix, kLWPaneLogin}));
  EXPECT_TRUE(focused);
}

TEST_F(LoginPanesTest, NarrixPaneFindsTheUserByNameThenChecksThePassword) {
  TestUser alice({"alice"}), bob({"bob", "Robert"});
  Create({&alice.ref, &bob.ref});
  Accept({u"pw"});
  Key(500, kF5, kCommand);
  UINT32 pane = 99;
  bool nameFocused = false, passwordFocused = true;
  LWUserRef *afterUnknown = &alice.ref;
  Probe(700, [&] {
    pane = lw_->paneState;
    nameFocused = UIPasswordTextFieldHasFocus(lw_->nameField);
  });
  Key(Type(800, u"nobody"), kReturn);  // not a user: the pane starts over
  Probe(1500, [&] {
    afterUnknown = lw_->selectedUser;
    passwordFocused = UIPasswordTextFieldHasFocus(lw_->passwordField);
    nameFocused = nameFocused && UIPasswordTextFieldHasFocus(lw_->nameField) &&
                  UIPasswordTextFieldIsEmpty(lw_->nameField);
  });
  Key(Type(2000, u"ROBERT"), kReturn);
  LWUserRef *found = nullptr;
  Probe(2500, [&] { found = UIPasswordTextFieldHasFocus(lw_->passwordField) ? lw_->selectedUser : nullptr; });
  Key(Type(3000, u"pw"), kReturn);
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(pane, kLWPaneNarrix);
  EXPECT_TRUE(nameFocused);
  EXPECT_EQ(afterUnknown, nullptr);
  EXPECT_FALSE(passwordFocused);
  EXPECT_EQ(found, &bob.ref);
  EXPECT_EQ(exit_.exitCode, kLWExitPasswordAccepted);
  EXPECT_EQ(exit_.selectedUser, &bob.ref);
  ASSERT_EQ(verify_calls_.size(), 1u);
  EXPECT_EQ(verify_calls_[0].user, &bob.ref);
}

TEST_F(LoginPanesTest, TheGuestGetsItsPopoverAndNoPasswordCheck) {
  PlaceArchive("preferences.efires", {{"preferences_showGuest.int32", {1, 0, 0, 0}}});
  TestUser alice({"alice"}), guest({"@@guest"}, false);
  Create({&alice.ref}, {.guest = &guest.ref});
  ASSERT_EQ(lw_->userCount, 2u);  // the preference shows the guest as the last user
  Accept({u""});
  Key(500, kDown);
  Key(600, kReturn);
  Key(1500, kReturn);  // the guest has no password: nothing happens
  bool popover = false;
  Probe(2000, [&] { popover = lw_->guestPopover && lw_->guestPopover->transparency == 0; });
  ClickPopoverItem(2000, &lw_->guestPopover, 1);  // the message, then its button
  ASSERT_EQ(Run(), 0u);
  EXPECT_TRUE(popover);
  EXPECT_TRUE(verify_calls_.empty());
  EXPECT_EQ(exit_.exitCode, kLWExitGuest);
  EXPECT_EQ(exit_.selectedUser, &guest.ref);
}

TEST_F(LoginPanesTest, ARecoveryKeyResetsTheSelectedUsersPassword) {
  TestUser alice({"alice"}), bob({"bob"}), master({"@@master"}), recovery({"@@recovery"});
  Create({&alice.ref, &bob.ref}, {.master = &master.ref, .recovery = &recovery.ref});
  Accept({u"ABCD-EFGH-IJKL-MNOP-QRST-1234"});
  Key(500, kReturn);  // alice
  uint64_t t = 1000;
  for (int i = 0; i < 3; i++, t += 2000) Key(Type(t, u"nope"), kReturn);
  UINT32 pane = 99;
  bool recoveryFocused = false;
  bool hint = false;
  Probe(t, [&] { hint = lw_->hintPopover != nullptr; });
  // Title, divider, heading, then the buttons: master first, then the recovery key.
  ClickPopoverItem(t, &lw_->hintPopover, 4);
  Probe(t + 800, [&] {
    pane = lw_->paneState;
    recoveryFocused = UIPasswordTextFieldHasFocus(lw_->recoveryField);
  });
  // Lower-case letters come out as capitals; the dashes come by themselves.
  Key(Type(t + 1000, u"abcdefghijklmnopqrst1234"), kReturn);
  ASSERT_EQ(Run(), 0u);
  EXPECT_TRUE(hint);
  EXPECT_EQ(pane, kLWPaneRecovery);
  EXPECT_TRUE(recoveryFocused);
  EXPECT_EQ(exit_.exitCode, kLWExitPasswordAccepted);
  EXPECT_EQ(exit_.selectedUser, &recovery.ref);
  EXPECT_EQ(exit_.overrideUser, &alice.ref);
  ASSERT_FALSE(verify_calls_.empty());
  EXPECT_EQ(verify_calls_.back().user, &recovery.ref);
}

}  // namespace
