// The hint and guest popovers as the user meets them: what they hold, in which order and with which gaps,
// where they sit and where their arrow points, which buttons they offer and what those do, and when typing
// takes the hint away.
#include <map>

#include "unit/loginwindow/login_window_fixture.h"

namespace {

// The popover's pictures in colours of their own, so that each item can be told by its colour.
constexpr uint32_t kArrow = 0xC00000, kTitle = 0x101011, kHint = 0x0A0B0C, kDivider = 0x808081,
                   kForgot = 0x101012, kMasterUp = 0x602020, kMasterDown = 0x301010, kRecoveryUp = 0x206020,
                   kRecoveryDown = 0x103010, kCloudUp = 0x202060, kCloudDown = 0x101030, kGuestInfo = 0x101013,
                   kGuestInfoUp = 0x2020A0, kGuestInfoDown = 0x101050, kGuestWarning = 0x101014,
                   kGuestWarningUp = 0xA02020, kGuestWarningDown = 0x501010;

uint32_t Rgb(const DUPixel *p) { return p ? (uint32_t(p->red) << 16) | (uint32_t(p->green) << 8) | p->blue : 0; }

// One item as the popover holds it: its picture's colour, its pressed picture's (0 none), its size and gap.
struct Item {
  uint32_t rgb, pressed;
  INT32 width, height, spaceAfter;
  bool button;
  bool operator==(const Item &) const = default;
};
void PrintTo(const Item &i, std::ostream *os) {
  *os << std::hex << "{" << i.rgb << "/" << i.pressed << std::dec << " " << i.width << "x" << i.height << " +"
      << i.spaceAfter << (i.button ? " button}" : "}");
}

// The parts of the shown popover a test looks at, taken while the window runs.
struct Seen {
  bool shown = false;
  std::vector<Item> items;
  DURect frame{};
  INT32 arrowX = 0;       // the description's value
  INT32 arrowDrawnX = -1;  // the middle of the arrow's colour on its row
  UINT8 transparency = 0;
  bool listening = false;
  INT32 hintButtonCentre = 0;
};

class LoginPopoversTest : public LoginWindowMachine {
 protected:
  void SetUp() override {
    LoginWindowMachine::SetUp();
    struct Picture {
      const char *name;
      int width, height;
      uint32_t rgb;
    };
    static const Picture kPictures[] = {
        {"loginui_popover_uparrow.png", 20, 10, kArrow},
        {"loginui_popmsg_passhint_title.png", 120, 20, kTitle},
        {"loginui_hint_divider_line.png", 300, 2, kDivider},
        {"loginui_popmsg_if_you_forgot_title.png", 260, 20, kForgot},
        {"loginui_popmsg_reset_with_master_up.png", 200, 20, kMasterUp},
        {"loginui_popmsg_reset_with_master_down.png", 200, 20, kMasterDown},
        {"loginui_popmsg_reset_with_recovery_up.png", 200, 22, kRecoveryUp},
        {"loginui_popmsg_reset_with_recovery_down.png", 200, 22, kRecoveryDown},
        {"loginui_reset_with_nimbra_up.png", 210, 24, kCloudUp},
        {"loginui_reset_with_nimbra_down.png", 210, 24, kCloudDown},
        {"loginui_popmsg_guest_info_msg.png", 300, 40, kGuestInfo},
        {"loginui_popmsg_guest_info_button_up.png", 100, 20, kGuestInfoUp},
        {"loginui_popmsg_guest_info_button_down.png", 100, 20, kGuestInfoDown},
        {"loginui_popmsg_guest_warning_msg.png", 320, 50, kGuestWarning},
        {"loginui_popmsg_guest_warning_button_up.png", 110, 20, kGuestWarningUp},
        {"loginui_popmsg_guest_warning_button_down.png", 110, 20, kGuestWarningDown},
    };
    std::map<std::string, ArchiveFixtureEntry> entries;
    for (ArchiveFixtureEntry &e : LoginArchive()) entries[e.name] = e;
    for (const Picture &p : kPictures) {
      std::vector<uint32_t> pixels(static_cast<size_t>(p.width) * p.height, p.rgb);
      entries[p.name] = {p.name, EncodePngBgrx(pixels.data(), p.width, p.height, p.width)};
    }
    std::vector<ArchiveFixtureEntry> archive;
    for (auto &[name, e] : entries) archive.push_back(e);
    PlaceArchive("loginui.efires", archive);
    hint_.assign(250 * 30, DUColor(0x0A, 0x0B, 0x0C, 0));
  }

  // A user whose record carries a pre-rendered hint.
  void GiveHint(TestUser *user) {
    user->graphics.hint = hint_.data();
    user->graphics.hintSize = {30, 250};
  }

  // Notes the popover's state at the time.
  void Look(uint64_t ms, DUView *const *popover, Seen *seen) {
    Probe(ms, [this, popover, seen] {
      UIPopover *p = UIPopoverRecord(*popover);
      seen->shown = p != nullptr;
      if (!p) return;
      DUView *v = *popover;
      seen->items.clear();
      for (UINT32 i = 0; i < p->info.itemCount; i++) {
        const UIPopoverItem &it = p->info.items[i];
        seen->items.push_back({Rgb(it.image), Rgb(it.pressedImage), it.size.width, it.size.height, it.spaceAfter,
                               it.callback != nullptr});
      }
      seen->frame = v->frame;
      seen->arrowX = p->info.upArrowX;
      INT32 first = -1, last = -1, row = p->info.upArrowSize.height - 1;
      for (INT32 x = 0; x < v->imageSize.width; x++)
        if (Rgb(&v->pixels[row * v->imageSize.width + x]) == kArrow) {
          if (first < 0) first = x;
          last = x;
        }
      if (first >= 0) seen->arrowDrawnX = (first + last + 1) / 2;
      seen->transparency = v->transparency;
      seen->listening = v->responder && !v->responder->removed;
      if (lw_->passwordHintButton)
        seen->hintButtonCentre = lw_->passwordHintButton->frame.x + lw_->passwordHintButton->frame.width / 2;
    });
  }

  std::vector<DUPixel> hint_;
};

const Item kTitleItem = {kTitle, 0, 120, 20, 10, false};
const Item kHintItem = {kHint, 0, 250, 30, 15, false};
const Item kDividerItem = {kDivider, 0, 300, 2, 12, false};
const Item kForgotItem = {kForgot, 0, 260, 20, 6, false};
const Item kMasterItem = {kMasterUp, kMasterDown, 200, 20, 3, true};
const Item kRecoveryItem = {kRecoveryUp, kRecoveryDown, 200, 22, 3, true};
const Item kCloudItem = {kCloudUp, kCloudDown, 210, 24, 3, true};

TEST_F(LoginPopoversTest, TheHintHoldsTitleHintDividerHeadingAndEveryButtonInOrderUnderItsArrow) {
  TestUser ada({"ada"}), master({"@@master"}), recovery({"@@recovery"});
  GiveHint(&ada);
  ada.ref.AllowsCloudReset = true;
  Create({&ada.ref}, {.master = &master.ref, .recovery = &recovery.ref});
  Probe(500, [&] { Click(0, lw_->passwordHintButton); });
  Seen seen;
  Look(1000, &lw_->hintPopover, &seen);
  Probe(1100, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  ASSERT_TRUE(seen.shown);
  EXPECT_EQ(seen.items, (std::vector<Item>{kTitleItem, kHintItem, kDividerItem, kForgotItem, kMasterItem,
                                           kRecoveryItem, kCloudItem}));
  const INT32 W = screen_->size.width, H = screen_->size.height;
  EXPECT_EQ(seen.frame.width, 380);
  EXPECT_EQ(seen.frame.x, W / 2 - 190);
  EXPECT_EQ(seen.frame.y, H / 2 + 32 - lw_->passwordNoFocusFrame->frame.height / 2);
  // The arrow points at the password-hint button, which sits right of the middle.
  EXPECT_GT(seen.hintButtonCentre, W / 2);
  EXPECT_EQ(seen.arrowX, seen.hintButtonCentre - seen.frame.x);
  EXPECT_EQ(seen.arrowDrawnX, seen.arrowX);
  EXPECT_EQ(seen.transparency, 0);  // faded in
  EXPECT_TRUE(seen.listening);
  EXPECT_EQ(exit_.exitCode, kLWExitRestart);
}

// The buttons present are the resets that can work here, and each does its own thing.
struct ButtonCase {
  const char *name;
  bool master, recovery, cloud;
  std::vector<Item> items;
  UINT32 pane;      // after a click on the first button, when the run goes on
  UINT32 exitCode;  // the run's end
};
void PrintTo(const ButtonCase &c, std::ostream *os) { *os << c.name; }
class LoginHintButtonsTest : public LoginPopoversTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(LoginHintButtonsTest, OnlyThePossibleResetsAreOfferedAndEachLeadsToItsPane) {
  const ButtonCase &c = GetParam();
  TestUser ada({"ada"}), master({"@@master"}), recovery({"@@recovery"});
  GiveHint(&ada);
  ada.ref.AllowsCloudReset = c.cloud;
  Create({&ada.ref}, {.master = c.master ? &master.ref : nullptr, .recovery = c.recovery ? &recovery.ref : nullptr});
  Probe(500, [&] { Click(0, lw_->passwordHintButton); });
  Seen seen;
  Look(1000, &lw_->hintPopover, &seen);
  ClickPopoverItem(1100, &lw_->hintPopover, 4);  // the first button, when there is one
  UINT32 pane = 99;
  LWUserRef *selected = nullptr;
  bool removed = false;
  Probe(1800, [&] {
    if (!lw_->running) return;
    pane = lw_->paneState;
    selected = lw_->selectedUser;
    removed = lw_->hintPopover == nullptr;
    Click(0, lw_->restartButton);
  });
  ASSERT_EQ(Run(), 0u);
  ASSERT_TRUE(seen.shown);
  EXPECT_EQ(seen.items, c.items);
  EXPECT_EQ(exit_.exitCode, c.exitCode);
  if (c.exitCode != kLWExitRestart) return;
  EXPECT_EQ(pane, c.pane);
  if (c.pane == kLWPaneLogin) return;
  TestUser &special = c.pane == kLWPaneMaster ? master : recovery;
  EXPECT_EQ(selected, &special.ref);
  EXPECT_EQ(special.graphics.overrideUser, &ada.ref);  // whose password is to be reset
  EXPECT_TRUE(removed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginHintButtonsTest,
    ::testing::Values(
        ButtonCase{"Master", true, false, false, {kTitleItem, kHintItem, kDividerItem, kForgotItem, kMasterItem},
                   kLWPaneMaster, kLWExitRestart},
        ButtonCase{"Recovery", false, true, false,
                   {kTitleItem, kHintItem, kDividerItem, kForgotItem, kRecoveryItem}, kLWPaneRecovery,
                   kLWExitRestart},
        ButtonCase{"Cloud", false, false, true, {kTitleItem, kHintItem, kDividerItem, kForgotItem, kCloudItem},
                   kLWPaneLogin, kLWExitCloudReset},
        // A hint alone: no heading over nothing, and the click lands on no button.
        ButtonCase{"HintOnly", false, false, false, {kTitleItem, kHintItem}, kLWPaneLogin, kLWExitRestart}),
    [](const ::testing::TestParamInfo<ButtonCase> &info) { return std::string(info.param.name); });

// The guest popover's two variants: the warning one when the front end says the machine is to go into the
// recovery system; its button ends the run for a guest boot.
class LoginGuestPopoverTest : public LoginPopoversTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LoginGuestPopoverTest, TheMessageAndButtonFollowTheRecoveryFlagAndTheButtonEndsWithGuest) {
  const bool warning = GetParam();
  PlaceArchive("preferences.efires", {{"preferences_showGuest.int32", {1, 0, 0, 0}}});
  TestUser alice({"alice"}), guest({"@@guest"}, false);
  Create({&alice.ref}, {.guest = &guest.ref}, warning);
  Key(500, kDown);
  Key(600, kReturn);
  Seen seen;
  Look(1500, &lw_->guestPopover, &seen);
  ClickPopoverItem(1600, &lw_->guestPopover, 1);
  ASSERT_EQ(Run(), 0u);
  ASSERT_TRUE(seen.shown);
  std::vector<Item> expected =
      // No gaps of their own: the popover's middle margin separates the message from its button.
      warning ? std::vector<Item>{{kGuestWarning, 0, 320, 50, 0, false},
                                  {kGuestWarningUp, kGuestWarningDown, 110, 20, 0, true}}
              : std::vector<Item>{{kGuestInfo, 0, 300, 40, 0, false}, {kGuestInfoUp, kGuestInfoDown, 100, 20, 0, true}};
  EXPECT_EQ(seen.items, expected);
  EXPECT_EQ(seen.frame.width, 380);
  EXPECT_EQ(seen.frame.x, screen_->size.width / 2 - 190);
  EXPECT_EQ(seen.frame.y, screen_->size.height / 2 + 32 - lw_->passwordNoFocusFrame->frame.height / 2);
  EXPECT_EQ(seen.arrowDrawnX, 190);  // centred
  EXPECT_EQ(seen.transparency, 0);
  EXPECT_TRUE(seen.listening);
  EXPECT_EQ(exit_.exitCode, kLWExitGuest);
  EXPECT_EQ(exit_.selectedUser, &guest.ref);
}

INSTANTIATE_TEST_SUITE_P(Variants, LoginGuestPopoverTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Warning" : "Info"; });

// The hint goes when the field becomes empty: a key typed over the refused, selected text clears the field
// first; a key that leaves text keeps it, and deleting back to nothing takes it away.
TEST_F(LoginPopoversTest, AnEmptiedFieldTakesTheHintAway) {
  TestUser ada({"ada"}), master({"@@master"});
  GiveHint(&ada);
  Create({&ada.ref}, {.master = &master.ref});
  Accept({});
  uint64_t t = 500;
  for (int i = 0; i < 3; i++, t += 2000) Key(Type(t, u"nope"), kReturn);
  std::vector<bool> shown;
  auto note = [&] { shown.push_back(lw_->hintPopover != nullptr); };
  Probe(t, note);  // after the third refusal, over the selected text
  Type(t + 100, u"x");
  Probe(t + 300, note);  // the selection was cleared before the key landed
  Key(t + 500, 0x2A /* backspace */);
  Probe(t + 700, [&] { Click(0, lw_->passwordHintButton); });
  Probe(t + 1200, note);  // shown from the button, over an empty field
  Type(t + 1300, u"y");
  Probe(t + 1500, note);  // text: it stays
  Key(t + 1600, 0x2A);
  Probe(t + 1800, note);  // empty: gone
  Probe(t + 1900, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(shown, (std::vector<bool>{true, false, true, true, false}));
}

}  // namespace
