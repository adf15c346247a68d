// The front end's run through the real window on simfw: what the window ends with becomes the unlock's
// outcome, and the unlock acts on it (the machine resets, shuts down or goes on to boot).
#include <gtest/gtest.h>

#include <functional>

#include "hibernate/hibernate_state.h"
#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"
#include "loginwindow/login_ui_internal.h"
#include "sim/event_protocol.h"
#include "sim/smc_io_protocol.h"
#include "ui/events/run_loop.h"
#include "unit/loginwindow/login_ui_fixture.h"
#include "unit/loginwindow/login_window_fixture.h"
#include "unlock/volume_key.h"

namespace {

// The window's small test archive, made by the window's own fixture.
struct WindowArchive : LoginWindowMachine {
  static std::vector<ArchiveFixtureEntry> Entries() { return LoginArchive(); }
};

std::function<void()> gBody;
EFI_STATUS EFIAPI BodyEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gBody();
  return EFI_SUCCESS;
}

int gChecks;
bool AcceptOnly(LoginUI *, CryptoUser *, const CHAR16 *text, void *) {
  gChecks++;
  return std::u16string(text) == u"ada";
}

class LoginOutcomes : public LoginUiMachine {
 protected:
  void SetUp() override {
    LoginUiMachine::SetUp();
    ASSERT_EQ(simfw::InstallFirmwareEventProtocol(kOrvelEventProtocolRevision), EFI_SUCCESS);
    ASSERT_EQ(simfw::InstallSmcIo({{"MSLD", {0}}, {"BATP", {0}}}), EFI_SUCCESS);
    PlaceArchive("loginui.efires", WindowArchive::Entries());
    PlaceArchive("unknown_userUI.efires", {{"avatar.png", Png(40, 40, 0x808080)}});
    names_[0] = {reinterpret_cast<const UINT8 *>("Ada"), 3};
    ada_ = {};
    ada_.UserIdent = "ADA";
    ada_.NumberOfNames = 1;
    ada_.Names = names_;
    panel_[0] = &ada_;
    gChecks = 0;
  }
  // Set-up, a run with the scripted input, and the unlock's handling of the outcome, as one image run.
  simfw::Outcome Boot(std::function<void(LoginUI *)> script, LoginOutcome *outcome) {
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(simfw::CreateImage(BodyEntry, &image), EFI_SUCCESS);
    gBody = [&] {
      SpecialUsers special = {};
      LoginUICallbacks callbacks = {AcceptOnly, nullptr, nullptr, nullptr};
      LoginUI *ui = nullptr;
      ASSERT_EQ(FDELoginUIInitializeUsers(&ui, image, gFirmware.SystemTable, root_, 1, panel_, &special,
                                          kLoginFlagAlways, &callbacks),
                0u);
      script(ui);
      FDELoginUIRunLoop(ui, outcome);
      HandleLoginOutcome(outcome);
    };
    simfw::Outcome result = simfw::RunImage(image);
    gBody = nullptr;
    return result;
  }
  void At(uint64_t ms, std::function<void()> what) { simfw::ScheduleAt(simfw::NowNs() + ms * 1'000'000, std::move(what)); }
  static void Key(UINT16 usage) {
    InputEventKey key = {1, {0, 0}, static_cast<UINT16>(0x7000 + usage), 0};
    simfw::SendFirmwareEvent({{}, kInputEventKeyStroke, reinterpret_cast<UINT64>(&key), 0, 0, 0});
  }
  static void Click(const DUView *view) {
    INT32 x = view->frame.x + view->frame.width / 2, y = view->frame.y + view->frame.height / 2;
    simfw::SendFirmwareEvent({{}, kInputEventPointerButton, kInputButtonLeft | kInputActionDown, 0, x, y});
    simfw::SendFirmwareEvent({{}, kInputEventPointerButton, kInputButtonLeft | kInputActionUp, 0, x, y});
  }

  CryptoUserName names_[1];
  CryptoUser ada_;
  CryptoUser *panel_[1];
};

TEST_F(LoginOutcomes, AcceptedPasswordBootsOn) {
  LoginOutcome outcome = {};
  simfw::Outcome run = Boot([this](LoginUI *) {
    At(3000, [] {
      for (UINT16 usage : {0x04, 0x07, 0x04}) Key(usage);  // "ada"
      Key(0x28);
    });
  }, &outcome);
  EXPECT_EQ(run.kind, simfw::Outcome::Returned);
  EXPECT_EQ(outcome.Code, kLoginOutcomePasswordAccepted);
  EXPECT_EQ(outcome.ResetUser, nullptr);
  EXPECT_GE(gChecks, 1);
}

// Each on a fresh machine: the reset leaves the window's timers and run loop behind.
struct EndRow {
  const char *what;
  int click;  // 0 none, 1 restart, 2 shut down
  UINT32 code;
  EFI_RESET_TYPE reset;
};

class LoginEnds : public LoginOutcomes, public ::testing::WithParamInterface<EndRow> {};

TEST_P(LoginEnds, ButtonsAndIdlenessEndTheMachine) {
  const EndRow &row = GetParam();
  // A resume record was consumed at this start: the end stores it again for the start after.
  gHibernate.KeyLength = 16;
  __builtin_memcpy(gHibernate.Record.Signature, "ORVL", 4);
  LoginOutcome outcome = {};
  simfw::Outcome run = Boot([this, &row](LoginUI *ui) {
    // The window makes its buttons when it starts running.
    if (row.click) At(3000, [ui, &row] { Click(row.click == 1 ? ui->window.restartButton : ui->window.shutdownButton); });
  }, &outcome);
  EXPECT_EQ(outcome.Code, row.code);
  EXPECT_EQ(run.kind, simfw::Outcome::Reset);
  EXPECT_EQ(run.reset_type, row.reset);
  EXPECT_EQ(gChecks, 0);
  simfw::Variable stored;
  ASSERT_TRUE(simfw::FindVariable(kOrvelBootVariableGuid, kHibernateRtcVariablesName, &stored));
  EXPECT_EQ(stored.data.size(), sizeof(HibernateRtcRecord));
  EXPECT_EQ(stored.attributes, kHibernateRtcVariablesAttributes);
  EXPECT_EQ(std::string(stored.data.begin(), stored.data.begin() + 4), "ORVL");
  gHibernate = {};
  RunLoopDiscard();
}

INSTANTIATE_TEST_SUITE_P(Rows, LoginEnds,
                         ::testing::Values(EndRow{"restart", 1, kLoginOutcomeRestart, EfiResetWarm},
                                           EndRow{"shut_down", 2, kLoginOutcomeShutdownLowBattery, EfiResetShutdown},
                                           EndRow{"nobody_there", 0, kLoginOutcomeShutdown, EfiResetShutdown}),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
