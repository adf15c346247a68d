// The lid and idle check every 20 s: sixteen idle checks, a closed lid on battery power, an idle check right
// after a closed-lid reading, and input that starts the count again; the one-shot recovery message.
#include "unit/loginwindow/login_window_fixture.h"

namespace {

using LoginChecksTest = LoginWindowMachine;

TEST_F(LoginChecksTest, LidAndIdleChecksEndTheRunWithCode2) {
  struct Row {
    const char *what;
    uint8_t lid, battery;
    uint64_t key_at_ms;  // 0: no input at all
    uint64_t ends_at_s;
  } rows[] = {
      {"nobody touches the machine", 0, 0, 0, 320},
      {"lid closed on battery power, two checks", 1, 1, 0, 40},
      {"lid closed on mains: the idle check after it", 1, 0, 0, 40},
      {"a key at 150 s starts the count again", 0, 0, 150'000, 160 + 320},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    if (created_) LoginWindowDestroy(lw_.get());
    simfw::SetSmcValue("MSLD", {row.lid});
    simfw::SetSmcValue("BATP", {row.battery});
    TestUser alice({"alice"}), bob({"bob"});
    Create({&alice.ref, &bob.ref});
    if (row.key_at_ms) Key(row.key_at_ms, kDown);
    ASSERT_EQ(Run(), 0u);
    EXPECT_EQ(exit_.exitCode, kLWExitLidOrIdle);
    EXPECT_GE(RanForMs(), row.ends_at_s * 1000);
    EXPECT_LT(RanForMs(), row.ends_at_s * 1000 + 1000);
  }
}

TEST_F(LoginChecksTest, PointerMovesCountAsActivityAndAFailedLidReadIsOpen) {
  simfw::SetSmcValue("BATP", {1});
  simfw::FailSmcRead("MSLD", EFI_DEVICE_ERROR, 100);
  TestUser alice({"alice"}), bob({"bob"});
  Create({&alice.ref, &bob.ref});
  At(250'000, [] { simfw::SendFirmwareEvent({{}, kInputEventPointerMoved, kInputPointerMove, 0, 300, 200}); });
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(exit_.exitCode, kLWExitLidOrIdle);
  EXPECT_GE(RanForMs(), 260'000u + 320'000u);
  EXPECT_LT(RanForMs(), 260'000u + 321'000u);
}

TEST_F(LoginChecksTest, TheRecoveryMessageAppearsOnceAfterAMinute) {
  TestUser alice({"alice"}), bob({"bob"});
  Create({&alice.ref, &bob.ref}, {}, /*recoveryMessage=*/true);
  int before = -1, after = -1;
  Probe(59'000, [&] { before = gRecoveryMessages; });
  Probe(62'000, [&] { after = gRecoveryMessages; });
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(gRecoveryMessages, 1);
}

}  // namespace
