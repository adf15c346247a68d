// The console passphrase prompt on simfw's console: keys arrive as strokes on the virtual clock, the verify
// callback records what it was handed, and the console shows what a person would see.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>

#include "lib/tracked_memory.h"
#include "loginwindow/login_window.h"
#include "loginwindow/passphrase_prompt.h"
#include "unit/ui/ui_machine.h"

namespace {

constexpr char16_t kEsc = 0x1B;

// Strokes 1 ms apart from now on; Escape arrives as its scan code, as firmware gives it.
void Type(const std::u16string &keys) {
  std::vector<simfw::ScriptedKey> strokes;
  uint64_t at = simfw::NowUs() + 1000;
  for (char16_t c : keys) {
    simfw::ScriptedKey k;
    k.at_us = at;
    k.key = c == kEsc ? EFI_INPUT_KEY{SCAN_ESC, 0} : EFI_INPUT_KEY{SCAN_NULL, static_cast<CHAR16>(c)};
    strokes.push_back(k);
    at += 1000;
  }
  simfw::ScriptKeys(strokes);
}

struct Checked {
  std::u16string text;
  CryptoUser *user;
};

struct Accounts {
  std::deque<std::string> names;
  std::deque<CryptoUserName> records;
  std::deque<CryptoUser> users;
  std::map<CryptoUser *, std::u16string> passphrases;
  std::vector<Checked> checked;

  CryptoUser *Add(const std::string &name, const std::u16string &passphrase, uint32_t type = kCryptoUserOS) {
    CryptoUser &u = users.emplace_back();
    u = {};
    u.UserType = type;
    names.push_back(name);
    records.push_back({reinterpret_cast<const UINT8 *>(names.back().data()), static_cast<UINT32>(name.size())});
    u.NumberOfNames = 1;
    u.Names = &records.back();
    passphrases[&u] = passphrase;
    return &u;
  }
};

bool Check(LoginUI *ui, CryptoUser *user, const CHAR16 *text, void *context) {
  auto *a = static_cast<Accounts *>(context);
  EXPECT_EQ(ui, nullptr);
  a->checked.push_back({text, user});
  return a->passphrases[user] == std::u16string(text);
}

class PassphrasePrompt : public UiMachine {
 protected:
  EFI_STATUS Run(std::vector<CryptoUser *> panel, const std::u16string &keys) {
    Type(keys);
    panel_ = panel;
    callbacks_ = {Check, &accounts_, nullptr, nullptr};
    return FDEPassphrasePromptRun(static_cast<UINT32>(panel_.size()), panel_.data(), &special_, &callbacks_, &outcome_);
  }
  std::string Console() { return simfw::ConsoleText(); }
  std::vector<std::u16string> Texts() {
    std::vector<std::u16string> t;
    for (const Checked &c : accounts_.checked) t.push_back(c.text);
    return t;
  }

  Accounts accounts_;
  std::vector<CryptoUser *> panel_;
  SpecialUsers special_ = {};
  LoginUICallbacks callbacks_ = {};
  LoginOutcome outcome_ = {};
};

TEST_F(PassphrasePrompt, OneUserIsAskedAtOnceAndAWrongPasswordAsksAgain) {
  CryptoUser *ada = accounts_.Add("Ada Lovelace", u"analytical");
  ASSERT_EQ(Run({ada}, u"engine\r\ranalytical\r"), 0u);
  EXPECT_EQ(outcome_.Code, kLoginOutcomePasswordAccepted);
  EXPECT_EQ(outcome_.ResetUser, nullptr);
  EXPECT_EQ(Texts(), (std::vector<std::u16string>{u"engine", u"analytical"})) << "an empty line is not checked";
  std::string console = Console();
  EXPECT_EQ(console.find("  1  "), std::string::npos) << "no list for one user";
  EXPECT_NE(console.find("Password for Ada Lovelace: ******\r\nWrong password. Try again.\r\n"), std::string::npos);
  EXPECT_NE(console.find("Password for Ada Lovelace: **********\r\nUnlocked."), std::string::npos);
  EXPECT_EQ(console.find("engine"), std::string::npos);
  EXPECT_EQ(console.find("analytical"), std::string::npos);
  EXPECT_EQ(simfw::PendingKeys(), 0u);
}

TEST_F(PassphrasePrompt, BackspaceEditsAndEscapeClears) {
  struct Row {
    const char *what;
    std::u16string keys;
    std::u16string checked;
  } rows[] = {
      {"backspace", u"anx\balytical\r", u"analytical"},
      {"rubout and delete", u"anxy\x7F\x7F" u"alytical\r", u"analytical"},
      {"escape clears", u"wrong" u"\x1B" u"analytical\r", u"analytical"},
      {"backspace on empty", u"\b\banalytical\r", u"analytical"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    accounts_.checked.clear();
    CryptoUser *ada = accounts_.Add("Ada", u"analytical");
    ASSERT_EQ(Run({ada}, row.keys), 0u);
    EXPECT_EQ(Texts(), (std::vector<std::u16string>{row.checked}));
  }
}

TEST_F(PassphrasePrompt, SeveralUsersAreListedLastLoginFirstWithTheDiskUserLast) {
  CryptoUser *bob = accounts_.Add("bob", u"b"), *carol = accounts_.Add("carol", u"c"), *alice = accounts_.Add("Alice", u"a");
  special_.LastLoginUser = carol;
  special_.DiskUser = accounts_.Add("", u"d", kCryptoUserDisk);
  special_.DiskUser->NumberOfNames = 0;
  ASSERT_EQ(Run({bob, carol, alice}, u"9\rx\r4\rd\r"), 0u);
  EXPECT_EQ(outcome_.Code, kLoginOutcomePasswordAccepted);
  ASSERT_EQ(accounts_.checked.size(), 1u);
  EXPECT_EQ(accounts_.checked[0].user, special_.DiskUser);
  std::string console = Console();
  EXPECT_NE(console.find("  1  carol\r\n  2  Alice\r\n  3  bob\r\n  4  Disk password\r\n  T  Restart\r\n  S  Shut down\r\n"
                         "Choose 1 to 4, T or S and press Return: 9\r\nThere is no such choice."),
            std::string::npos);
  EXPECT_EQ(console.find("  R  "), std::string::npos) << "no recovery user, no recovery key";
  EXPECT_NE(console.find("Password for Disk password: *"), std::string::npos);
}

TEST_F(PassphrasePrompt, RestartAndShutDownFromTheListEscapeLeadsTo) {
  struct Row {
    std::u16string keys;
    UINT32 code;
  } rows[] = {{u"\x1Bt\r", kLWExitRestart}, {u"x\x1B\x1BS\r", kLWExitShutdown}};
  for (const Row &row : rows) {
    CryptoUser *ada = accounts_.Add("Ada", u"analytical");
    ASSERT_EQ(Run({ada}, row.keys), 0u);
    EXPECT_EQ(outcome_.Code, row.code);
    EXPECT_TRUE(accounts_.checked.empty());
  }
}

TEST_F(PassphrasePrompt, TheRecoveryKeyFollowsTheFieldsRulesAndNamesTheUserToReset) {
  CryptoUser *ada = accounts_.Add("Ada", u"analytical"), *bob = accounts_.Add("Bob", u"builder");
  special_.RecoveryUser = accounts_.Add("recovery", u"L5OL-ABCD-EFGH-JKMN-PQRT-UVWX", kCryptoUserRecovery);
  // Bob, then the list again and the recovery key: lower case taken as capitals, look-alikes normalised,
  // refused characters dropped, a backspace after an automatic dash taking the character before it too.
  ASSERT_EQ(Run({ada, bob}, u"2\r\x1Br\r" u"1s0l?abcd\bdefghj_kmnpqrtuvwxyz\r"), 0u);
  EXPECT_EQ(outcome_.Code, kLoginOutcomePasswordAccepted);
  EXPECT_EQ(outcome_.ResetUser, bob);
  ASSERT_EQ(accounts_.checked.size(), 1u);
  EXPECT_EQ(accounts_.checked[0].user, special_.RecoveryUser);
  EXPECT_EQ(accounts_.checked[0].text, u"L5OL-ABCD-EFGH-JKMN-PQRT-UVWX");
  std::string console = Console();
  EXPECT_NE(console.find("  R  Reset the password of Bob with the recovery key"), std::string::npos);
  EXPECT_NE(console.find("Recovery key for Bob: ****-****-"), std::string::npos);
  EXPECT_EQ(console.find("ABCD"), std::string::npos);
}

TEST_F(PassphrasePrompt, NobodyToAskForOrNoKeysLeaveItUnanswered) {
  EXPECT_EQ(Run({}, u""), 1u);
  special_.MasterUser = accounts_.Add("master", u"m", kCryptoUserMaster);
  EXPECT_EQ(Run({}, u""), 1u) << "the master user alone has no tile";
}

}  // namespace
