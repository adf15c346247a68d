// The login front end on simfw: tiles from the configuration's users, their pictures and fallbacks, the order,
// the density choice, and the password check handed to the unlock.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"
#include "lib/ui_error_log.h"
#include "loginwindow/login_ui_internal.h"
#include "unit/loginwindow/login_ui_fixture.h"

namespace {

// Users as the configuration builds them, with storage for their names.
struct Users {
  // Deques, because the records point into one another: a user at its name record, the record at
  // the string's bytes. Growing a deque at the end leaves its elements where they are, while a
  // vector would move them and leave those pointers dangling.
  std::deque<std::string> names;
  std::deque<CryptoUserName> records;
  std::deque<CryptoUser> users;
  std::deque<std::vector<uint8_t>> graphics;

  // An empty name gives a user with NumberOfNames 0 and Names null, which the sorting test needs.
  // The returned pointer stays good as long as this Users object lives.
  CryptoUser *Add(const std::string &name, uint32_t type = kCryptoUserOS) {
    CryptoUser &u = users.emplace_back();
    u = {};
    u.UserType = type;
    u.UserIdent = "ident";
    if (!name.empty()) {
      names.push_back(name);
      records.push_back({reinterpret_cast<const UINT8 *>(names.back().data()), static_cast<UINT32>(name.size())});
      u.NumberOfNames = 1;
      u.Names = &records.back();
    }
    return &u;
  }
  // The user only points at the archive bytes, so they are stored here first and the address is
  // taken from the stored copy.
  void Graphics(CryptoUser *user, const std::vector<ArchiveFixtureEntry> &entries) {
    graphics.push_back(BuildArchive(entries));
    user->Graphics = graphics.back().data();
    user->GraphicsLength = static_cast<UINT32>(graphics.back().size());
  }
};

// Goes by the stored length, as the record's length leaves out the terminator. The user must have
// at least one name.
std::string FirstName(const CryptoUser *u) {
  return std::string(reinterpret_cast<const char *>(u->Names[0].Bytes), u->Names[0].Length);
}
std::string TileName(const LWUserRef *t) {
  return std::string(reinterpret_cast<const char *>(t->Names[0].Bytes), t->Names[0].Length);
}
// Drops the transparency and packs the colour as 0xRRGGBB, the form Png takes, so a decoded pixel
// compares directly with the colour its picture was made from.
uint32_t Rgb(const DUPixel *p) { return (p->red << 16) | (p->green << 8) | p->blue; }

// Bytes are compared, not letters: "Alice" (0x41) comes before "alice" (0x61), a prefix such as
// "al" before "alan", and equal names are both kept. A completed sort returns 0.
TEST_F(LoginUiMachine, SortByteOrderOfFirstNames) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"bob", "Alice", "alice"}, {"Alice", "alice", "bob"}},
      {{"carol", "bob", "bob", "al", "alan", "zed"}, {"al", "alan", "bob", "bob", "carol", "zed"}},
      {{"\xC3\xA9mile", "eve"}, {"eve", "\xC3\xA9mile"}},  // unsigned bytes: the UTF-8 lead byte sorts last
      {{"solo"}, {"solo"}},
  };
  for (const Case &c : cases) {
    Users users;
    std::vector<CryptoUser *> list;
    for (const std::string &n : c.in) list.push_back(users.Add(n));
    EXPECT_EQ(_LoginUISortUsersAlphabetically(list.data(), static_cast<UINT32>(list.size())), 0u);
    std::vector<std::string> got;
    for (CryptoUser *u : list) got.push_back(FirstName(u));
    EXPECT_EQ(got, c.out);
  }
}

TEST_F(LoginUiMachine, SortStopsAtAUserWithoutNames) {
  Users users;
  std::vector<CryptoUser *> list = {users.Add("bob"), users.Add(""), users.Add("al")};
  // The nameless user is the pivot (index 1); nothing moves.
  EXPECT_EQ(_LoginUISortUsersAlphabetically(list.data(), 3), 1u);
  EXPECT_EQ(FirstName(list[0]), "bob");
  EXPECT_NE(Console().find("pivotUser->NumberOfNames is 0, impossible to sort"), std::string::npos);
  // The order is now bob, al, nameless. The pivot at index 1 has a name, so this time the scan
  // meets the nameless user and the other message appears.
  std::swap(list[1], list[2]);
  EXPECT_EQ(_LoginUISortUsersAlphabetically(list.data(), 3), 1u);
  EXPECT_EQ(FirstName(list[0]), "bob");
  EXPECT_NE(Console().find("user_i->NumberOfNames is 0, impossible to sort"), std::string::npos);
}

// What the unlock's verify callback was handed.
struct VerifyLog {
  std::vector<std::u16string> texts;
  std::vector<CryptoUser *> users;
  bool answer = true;
};
// Copies the text, since the tests compare it after the call has returned. The result is whatever
// the log's answer holds, so a test can play an accepting or a refusing unlock.
bool RecordVerify(LoginUI *, CryptoUser *user, const CHAR16 *text, void *context) {
  auto *log = static_cast<VerifyLog *>(context);
  log->texts.emplace_back(text);
  log->users.push_back(user);
  return log->answer;
}

TEST_F(LoginUiMachine, RecoveryKeySpellingIsNormalisedOnlyForTheRecoveryTile) {
  Users users;
  LoginUI ui = {};
  VerifyLog log;
  // The verify function and its context come first, then the recovery-message function and its own
  // context.
  ui.loginUICallbacks = {RecordVerify, &log, nullptr, nullptr};
  LWUserRef recovery = {}, plain = {};
  recovery.User = users.Add("recovery", kCryptoUserRecovery);
  recovery.TileKind = kTileKindRecovery;
  plain.User = users.Add("bob");
  ui.recoveryTile = &recovery;
  // _lw_ValidatePassword is given only the window and reaches the callbacks through this pointer
  // back to the front end.
  ui.window.loginUI = &ui;

  EXPECT_TRUE(_lw_ValidatePassword(&ui.window, &recovery, u"1S0l-abcd-SL01"));
  EXPECT_TRUE(_lw_ValidatePassword(&ui.window, &plain, u"1S0l"));
  ASSERT_EQ(log.texts.size(), 2u);
  // 1 becomes L, S becomes 5, 0 becomes O and a small l becomes L, so "1S0l" turns into "L5OL".
  // The other small letters and the dashes stay, so this is no general upper-casing.
  EXPECT_EQ(log.texts[0], u"L5OL-abcd-5LOL");
  EXPECT_EQ(log.texts[1], u"1S0l");
  EXPECT_EQ(log.users[0], recovery.User);

  log.answer = false;
  EXPECT_FALSE(_lw_ValidatePassword(&ui.window, &plain, u"wrong"));
  // Longer than the field can hold: cut at 1024 units.
  std::u16string longText(3000, u'x');
  // The log still answers false here; only the length of the text handed over matters.
  _lw_ValidatePassword(&ui.window, &plain, longText.c_str());
  EXPECT_EQ(log.texts.back().size(), 1024u);
}

// A missing front end and a missing callback are told apart by their messages, but both refuse the
// password. The recovery message without a front end returns 1, not EFI_SUCCESS.
TEST_F(LoginUiMachine, PasswordCheckWithoutFrontEndOrCallback) {
  LoginWindow lw = {};
  LWUserRef tile = {};
  EXPECT_FALSE(_lw_ValidatePassword(&lw, &tile, u"x"));
  EXPECT_NE(Console().find("**** ERROR _lw_ValidatePassword loginUI is NULL"), std::string::npos);
  LoginUI ui = {};
  ui.window.loginUI = &ui;
  EXPECT_FALSE(_lw_ValidatePassword(&ui.window, &tile, u"x"));
  EXPECT_NE(Console().find("loginUI->loginUICallbacks.VerifyPassphraseFunction is NULL"), std::string::npos);
  EXPECT_EQ(_lw_DidShowBootRecoveryOSMessage(&lw, 0, 0), 1u);
}

struct RecoveryCall {
  LoginUI *ui;
  void *context;
  UINTN w1, w2;
};
// A global, unlike VerifyLog, which travels through the callback's context: here the context
// pointer is itself one of the values compared.
RecoveryCall gRecoveryCall;
EFI_STATUS RecordRecovery(LoginUI *ui, void *context, UINTN w1, UINTN w2) {
  gRecoveryCall = {ui, context, w1, w2};
  return EFI_SUCCESS;
}

TEST_F(LoginUiMachine, RecoveryMessageCallbackGetsTheFrontEndAndItsWords) {
  LoginUI ui = {};
  int context = 0;
  ui.loginUICallbacks = {nullptr, nullptr, RecordRecovery, &context};
  ui.window.loginUI = &ui;
  // Two different words, so that swapping them on the way would show.
  EXPECT_EQ(_lw_DidShowBootRecoveryOSMessage(&ui.window, 7, 9), EFI_SUCCESS);
  EXPECT_EQ(gRecoveryCall.ui, &ui);
  EXPECT_EQ(gRecoveryCall.context, &context);
  EXPECT_EQ(gRecoveryCall.w1, 7u);
  EXPECT_EQ(gRecoveryCall.w2, 9u);
}

// Set-up over a boot volume with the static archives.
class LoginUISetUp : public LoginUiMachine {
 protected:
  void SetUp() override {
    LoginUiMachine::SetUp();
    PlaceArchive("unknown_userUI.efires", {{"avatar.png", Png(8, 8, 0x111111)},
                                           {"avatar_pressed.png", Png(8, 8, 0x121212)},
                                           {"avatar_sel.png", Png(8, 8, 0x131313)},
                                           {"avatar_sel_pressed.png", Png(8, 8, 0x141414)},
                                           {"avatar_loggedin.png", Png(8, 8, 0x151515)},
                                           {"avatar_loggedin_pressed.png", Png(8, 8, 0x161616)},
                                           {"avatar_sel_loggedin.png", Png(8, 8, 0x171717)},
                                           {"avatar_sel_loggedin_pressed.png", Png(8, 8, 0x181818)},
                                           {"avatar_back_up.png", Png(8, 8, 0x191919)},
                                           {"avatar_back_down.png", Png(8, 8, 0x1A1A1A)}});
    PlaceArchive("disk_passwordUI.efires", {{"avatar.png", Png(8, 8, 0x333333)}});
    PlaceArchive("guest_userUI.efires", {{"avatar.png", Png(8, 8, 0x555555)}});
    // The least a window needs to be run: the password field's frames.
    PlaceArchive("loginui.efires", {{"loginui_password_field.png", Png(40, 10, 0x777777)},
                                    {"loginui_password_field_focus.png", Png(40, 10, 0x888888)}});
  }
  void TearDown() override {
    if (ui_) EXPECT_EQ(FDELoginUIDestroy(ui_), 0u);
    LoginUiMachine::TearDown();
  }
  EFI_STATUS Init(std::vector<CryptoUser *> panel, SpecialUsers special, UINT32 flags = kLoginFlagAlways) {
    panel_ = panel;
    special_ = special;
    callbacks_ = {RecordVerify, &log_, nullptr, nullptr};
    return FDELoginUIInitializeUsers(&ui_, gFirmware.ImageHandle, gFirmware.SystemTable, root_,
                                     static_cast<UINT32>(panel_.size()), panel_.data(), &special_, flags, &callbacks_);
  }

  Users users_;
  std::vector<CryptoUser *> panel_;
  SpecialUsers special_ = {};
  LoginUICallbacks callbacks_ = {};
  VerifyLog log_;
  LoginUI *ui_ = nullptr;
};

TEST_F(LoginUISetUp, NothingToShow) {
  EXPECT_EQ(Init({}, {}), 1u);
  EXPECT_EQ(ui_, nullptr);
  EXPECT_NE(Console().find("We have no users to show (UserCount is 0) and we have no disk user, we can't do much"),
            std::string::npos);
}

TEST_F(LoginUISetUp, AWindowThatCannotBeBuiltIsNotRunAndLeavesNothingBehind) {
  struct Row {
    const char *what;
    std::vector<ArchiveFixtureEntry> archive;  // empty: no login archive at all (or a damaged one)
    const char *reason;
    bool damaged = false;
  } rows[] = {
      {"no login archive", {}, "Impossible to load loginui.efires Archive"},
      {"a damaged login archive", {}, "The login pane cannot work without the password field's", true},
      {"no frames", {{"loginui_passdot.png", Png(4, 4, 0x000000)}}, "The login pane cannot work without the password field's"},
      {"no focus frame", {{"loginui_password_field.png", Png(40, 10, 0x777777)}},
       "The login pane cannot work without the password field's focus frame"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(dir_ + "/usr/standalone/i386/EfiLoginUI/loginui.efires");
    if (!row.archive.empty()) PlaceArchive("loginui.efires", row.archive);
    if (row.damaged) {
      std::vector<uint8_t> bytes = BuildArchive({{"loginui_password_field.png", Png(40, 10, 0x777777)},
                                                 {"loginui_password_field_focus.png", Png(40, 10, 0x888888)}});
      bytes.resize(bytes.size() / 2);  // cut off, as a partial copy leaves it
      Place("usr/standalone/i386/EfiLoginUI/loginui.efires", bytes);
    }
    TrackedMemoryCounts before = {};
    GetTrackedMemoryCounts(&before);
    simfw::ClearConsoleText();
    EXPECT_EQ(Init({users_.Add("bob")}, {}), 1u);
    EXPECT_EQ(ui_, nullptr);
    TrackedMemoryCounts after = {};
    GetTrackedMemoryCounts(&after);
    EXPECT_EQ(after.Pools, before.Pools);
    EXPECT_EQ(after.PageRanges, before.PageRanges);
    std::string console = Console();
    EXPECT_NE(console.find(row.reason), std::string::npos);
    size_t first = console.find("The login window cannot be shown");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(console.find("The login window cannot be shown", first + 1), std::string::npos) << "said once";
  }
}

TEST_F(LoginUISetUp, OnlyTheDiskUserGivesOneTileNamedForItsKind) {
  SpecialUsers special = {};
  special.DiskUser = users_.Add("Disk Password", kCryptoUserDisk);
  // An empty panel is enough as long as there is a disk user. Its own name, "Disk Password", is
  // not used: the tile is called after its kind. The guest tile exists as well, although no guest
  // was given, but tileCount stays 1.
  ASSERT_EQ(Init({}, special), 0u);
  ASSERT_NE(ui_, nullptr);
  ASSERT_EQ(ui_->tileCount, 1u);
  LWUserRef *disk = ui_->tiles[0];
  EXPECT_EQ(disk->TileKind, kTileKindDisk);
  ASSERT_EQ(disk->NumberOfNames, 1u);
  EXPECT_EQ(TileName(disk), "@@disk");
  EXPECT_EQ(disk->User, special.DiskUser);
  ASSERT_NE(disk->PrivateContext->avatar[0], nullptr);
  EXPECT_EQ(Rgb(disk->PrivateContext->avatar[0]), 0x333333u) << "the disk archive's own avatar";
  EXPECT_EQ(Rgb(disk->PrivateContext->avatar[1]), 0x121212u) << "the rest from the unknown user";
  ASSERT_NE(ui_->guestTile, nullptr);
  EXPECT_EQ(TileName(ui_->guestTile), "@@guest");
  EXPECT_EQ(Rgb(ui_->guestTile->PrivateContext->avatar[0]), 0x555555u);
}

TEST_F(LoginUISetUp, TilesSortedWithSpecialUsersApartAndTheLastLoginMarked) {
  CryptoUser *bob = users_.Add("bob"), *alice = users_.Add("Alice"), *carol = users_.Add("carol");
  SpecialUsers special = {};
  special.MasterUser = users_.Add("master", kCryptoUserMaster);
  special.RecoveryUser = users_.Add("recovery", kCryptoUserRecovery);
  special.DiskUser = users_.Add("disk", kCryptoUserDisk);
  special.LastLoginUser = carol;
  ASSERT_EQ(Init({bob, alice, carol}, special), 0u);
  // Three panel users and the disk user. Master and recovery have tiles too, reached through
  // masterTile and recoveryTile and not counted here.
  ASSERT_EQ(ui_->tileCount, 4u);
  std::vector<std::string> names;
  for (UINT32 i = 0; i < ui_->tileCount; i++) names.push_back(TileName(ui_->tiles[i]));
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "bob", "carol", "@@disk"}));
  EXPECT_EQ(panel_[0], alice) << "the panel users themselves are sorted";
  EXPECT_TRUE(carol->IsLastLoggedIn);
  // carol sorts to index 2, so the mark has to follow the user to its sorted place, not to its
  // place in the input.
  EXPECT_EQ(ui_->lastLoginTile, ui_->tiles[2]);
  EXPECT_EQ(Rgb(ui_->tiles[2]->PrivateContext->avatar[0]), 0x151515u) << "the logged-in avatar set";
  EXPECT_EQ(Rgb(ui_->tiles[0]->PrivateContext->avatar[0]), 0x111111u);
  EXPECT_EQ(TileName(ui_->masterTile), "@@master");
  EXPECT_EQ(ui_->masterTile->TileKind, kTileKindMaster);
  EXPECT_EQ(TileName(ui_->recoveryTile), "@@recovery");
  EXPECT_EQ(ui_->recoveryTile->User, special.RecoveryUser);
  EXPECT_NE(Console().find("No ResourcesData was given for user, using unknownUserArchive"), std::string::npos);
}

TEST_F(LoginUISetUp, OwnGraphicsFirstThenTheUnknownUsersWithoutAMessageForAMissingHint) {
  CryptoUser *bob = users_.Add("bob");
  // Two pictures of its own, one of them an avatar. The fallback works picture by picture:
  // avatar[1] comes from here while avatar[0] still comes from the unknown user's archive.
  users_.Graphics(bob, {{"avatar_pressed.png", Png(8, 8, 0xB0B0B0)}, {"serial_record_numbers.png", Png(5, 2, 0xC0C0C0)}});
  ASSERT_EQ(Init({bob}, {}), 0u);
  const LWUserGraphics *g = ui_->tiles[0]->PrivateContext;
  EXPECT_EQ(ui_->tiles[0]->TileKind, kTileKindPanel);
  EXPECT_EQ(Rgb(g->avatar[0]), 0x111111u) << "avatar.png from unknown_userUI.efires";
  EXPECT_EQ(Rgb(g->avatar[1]), 0xB0B0B0u) << "its own pressed avatar";
  EXPECT_EQ(g->hint, nullptr);
  EXPECT_EQ(g->hintSize.width, 0);
  ASSERT_NE(g->serviceRecords, nullptr);
  EXPECT_EQ(g->serviceRecordsSize.width, 5);
  EXPECT_EQ(g->contact, nullptr);
  // A user without a hint is an ordinary case, so its absence must leave no trace on the console,
  // unlike the missing fallback picture in the next test.
  EXPECT_EQ(Console().find("password_hint.png"), std::string::npos);
  EXPECT_EQ(Console().find("No ResourcesData"), std::string::npos);
}

TEST_F(LoginUISetUp, EvenTheFallbackMayLackAPicture) {
  // Replaces the full archive from SetUp, and has to do so before Init loads the pictures. A
  // picture found nowhere is left null and reported, and the set-up still succeeds.
  PlaceArchive("unknown_userUI.efires", {{"avatar.png", Png(8, 8, 0x111111)}});
  ASSERT_EQ(Init({users_.Add("bob")}, {}), 0u);
  EXPECT_NE(ui_->tiles[0]->PrivateContext->avatar[0], nullptr);
  EXPECT_EQ(ui_->tiles[0]->PrivateContext->backUp, nullptr);
  EXPECT_NE(Console().find("Even fallback archive doesn't have file: avatar_back_up.png"), std::string::npos);
}

struct DensityCase {
  const char *what;
  const char *variable;  // null: absent
  UINT32 flags;
  bool doubled;
};

class LoginUIDensity : public LoginUISetUp, public ::testing::WithParamInterface<DensityCase> {};

TEST_P(LoginUIDensity, VariableDecidesWhenItExists) {
  const DensityCase &c = GetParam();
  // The variable holds the characters without a terminator, so "1" is a single byte. With a null
  // variable nothing is stored and the flag alone decides.
  if (c.variable)
    simfw::PutVariable(kOrvelBootVariableGuid, u"EFILoginHiDPI", 6,
                       std::vector<uint8_t>(c.variable, c.variable + strlen(c.variable)));
  ASSERT_EQ(Init({users_.Add("bob")}, {}, kLoginFlagAlways | c.flags), 0u);
  EXPECT_EQ(DUGetDoubleDensity() != 0, c.doubled);
  EXPECT_EQ(DUGetImageScaleFactor(), c.doubled ? 2u : 1u);
}

// The first field becomes the end of the test's name, so it has to be unique and free of spaces.
// "0" against a set flag and "1" against a clear one show that an existing variable wins both
// ways.
INSTANTIATE_TEST_SUITE_P(Cases, LoginUIDensity,
                         ::testing::Values(DensityCase{"zero_beats_flag", "0", kLoginFlagDoubleDensity, false},
                                           DensityCase{"one_without_flag", "1", 0, true},
                                           DensityCase{"only_first_byte", "1xxxxxx", 0, true},
                                           DensityCase{"absent_flag", nullptr, kLoginFlagDoubleDensity, true},
                                           DensityCase{"absent_no_flag", nullptr, 0, false}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(LoginUISetUp, CursorFromTheFirmwarePictureBelowTheCentre) {
  const EFI_GUID cursor = kOrvelPointerCursorPictureGuid;
  // The PNG is the firmware file's raw content under the cursor's GUID, with no archive around it,
  // and must be installed before Init looks for it.
  InstallPictures({RawFile(cursor, Png(6, 9, 0x0000FF))});
  ASSERT_EQ(Init({users_.Add("bob")}, {}), 0u);
  ASSERT_NE(ui_->screen, nullptr);
  DUView *view = ui_->screen->cursorView;
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->imageSize.width, 6);
  EXPECT_EQ(view->imageSize.height, 9);
  // Transparency runs opposite to alpha: 0 is fully opaque.
  EXPECT_EQ(view->pixels[0].transparency, 0) << "an opaque picture stays opaque";
  EXPECT_EQ(ui_->screen->backgroundColor.red, 0xBF) << "mid grey without a theme";
}

TEST_F(LoginUISetUp, GreyLogoCentredOnAGreyScreen) {
  // The two logos differ in size and colour, so a width of 40 already shows that the grey one was
  // chosen.
  PlaceArchive("orvelLogo.efires", {{"orvelLogo_orvel.png", Png(20, 10, 0xFFFFFF)},
                                    {"orvelLogo_orvel_gray.png", Png(40, 30, 0x404040)}});
  ASSERT_EQ(Init({users_.Add("bob")}, {}), 0u);
  ASSERT_NE(ui_->logoView, nullptr);
  EXPECT_FALSE(ui_->blackLogo);
  EXPECT_EQ(ui_->logoView->frame.width, 40);
  // (1024 - 40) / 2 = 492 and (768 - 30) / 2 = 369. The logo covers x 492 to 531 and y 369 to 398,
  // so the pixel at 512, 384 read below lies inside it.
  EXPECT_EQ(ui_->logoView->frame.x, (1024 - 40) / 2);
  EXPECT_EQ(ui_->logoView->frame.y, (768 - 30) / 2);
  EXPECT_EQ(Pixel(512, 384), 0x404040u) << "drawn at once";
}

}  // namespace
