// Password checks: the three keyboard-type texts, the growing delay after the fifth failure, the shake and
// the selection of the refused text, and the hint from the third failure on.
#include <algorithm>
#include <set>

#include "unit/loginwindow/login_window_fixture.h"

namespace {

using LoginValidateTest = LoginWindowMachine;

TEST_F(LoginValidateTest, AnyOfTheThreeKeyboardTypeTextsOpensTheUser) {
  // On the test layout y and z swap on keyboard type 47: "zz" typed reads "yy" there.
  TestUser alice({"alice"});
  Create({&alice.ref});
  Accept({u"yy"});
  Key(Type(500, u"zz"), kReturn);
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(exit_.exitCode, kLWExitPasswordAccepted);
  ASSERT_EQ(verify_calls_.size(), 2u);  // type 46 refused, type 47 accepted, type 45 never asked
  EXPECT_EQ(verify_calls_[0].text, u"zz");
  EXPECT_EQ(verify_calls_[1].text, u"yy");
}

// Seven wrong passwords, ten seconds apart. The end of each check shows as the refused text becoming
// selected; the time from the check to that moment is the shake, plus the delay from the sixth failure on.
TEST_F(LoginValidateTest, RefusalsShakeSelectDelayAndShowTheHint) {
  TestUser alice({"alice"}), bob({"bob"}), master({"@@master"});
  Create({&alice.ref, &bob.ref}, {.master = &master.ref});
  Accept({});
  Key(100, kReturn);  // users pane: alice
  constexpr int kAttempts = 7;
  std::vector<uint64_t> selected_at(kAttempts + 1, 0);
  std::vector<bool> hint_before(kAttempts + 1, false);
  std::set<INT32> shake_x;
  INT32 rest_x = 0;
  for (int n = 1; n <= kAttempts; n++) {
    uint64_t t = 1000 + 10000 * n;
    Probe(t - 5, [&, n] { hint_before[n] = lw_->hintPopover != nullptr; });
    Key(Type(t, u"wrong"), kReturn);
  }
  // Poll every 5 ms: when the refused text becomes selected, and where the field goes meanwhile.
  bool was = false;
  std::function<void()> poll = [&] {
    bool now = lw_->passwordField && AllSelected(lw_->passwordField);
    if (now && !was) {
      int attempt = static_cast<int>(verify_calls_.size() / 3);
      if (attempt <= kAttempts) selected_at[attempt] = simfw::NowUs();
    }
    was = now;
    if (lw_->passwordField && lw_->paneState == kLWPaneLogin) shake_x.insert(lw_->passwordField->frame.x);
    if (lw_->running || simfw::NowUs() < start_us_ + 1'000'000) At(5, poll);
  };
  At(5, poll);
  Key(1000 + 10000 * (kAttempts + 1), kEscape);  // back to the users pane
  At(1000 + 10000 * (kAttempts + 1) + 500, [&] { rest_x = lw_->passwordField->frame.x; });
  At(1000 + 10000 * (kAttempts + 1) + 600, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  ASSERT_EQ(verify_calls_.size(), 3u * kAttempts);
  std::vector<uint64_t> took(kAttempts + 1);
  for (int n = 1; n <= kAttempts; n++) {
    ASSERT_NE(selected_at[n], 0u) << "attempt " << n;
    took[n] = (selected_at[n] - verify_calls_[3 * (n - 1) + 2].at_us) / 1000;
  }
  for (int n = 2; n <= 5; n++) EXPECT_NEAR(double(took[n]), double(took[1]), 20) << "attempt " << n;
  EXPECT_NEAR(double(took[6] - took[5]), 500, 20);
  EXPECT_NEAR(double(took[7] - took[5]), 1000, 20);
  // The shake moves the field 13 pixels either way and back.
  EXPECT_TRUE(shake_x.count(rest_x - 13)) << rest_x;
  EXPECT_TRUE(shake_x.count(rest_x + 13)) << rest_x;
  // No hint before the first three failures, then the hint stays up.
  EXPECT_FALSE(hint_before[1]);
  EXPECT_FALSE(hint_before[2]);
  EXPECT_FALSE(hint_before[3]);
  for (int n = 4; n <= kAttempts; n++) EXPECT_TRUE(hint_before[n]) << "before attempt " << n;
}

}  // namespace
