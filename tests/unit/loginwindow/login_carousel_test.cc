// The login window with several users (the carousel: keys and clicks page and select, shift paces the
// animations) and with the input-source picker (a layout chosen in its menu reaches the password field;
// command-space flashes it).
#include <string>
#include <vector>

#include "loginwindow/login_window_internal.h"
#include "ui/widgets/flag_picker.h"
#include "ui/widgets/users_carousel.h"
#include "unit/loginwindow/login_window_fixture.h"

namespace {

class LoginCarousel : public LoginWindowMachine {
 protected:
  void MakeUsers(int n) {
    for (int i = 0; i < n; i++) {
      users_store_.push_back(std::make_unique<TestUser>(std::vector<std::string>{"user" + std::to_string(i)}));
      TestUser &u = *users_store_.back();
      pictures_.emplace_back(48 * 48, DUColor(static_cast<UINT8>(0x20 + i), 0x40, 0x40, 0));
      u.graphics.avatar[0] = pictures_.back().data();
      u.graphics.avatarSize = {48, 48};
      refs_.push_back(&u.ref);
    }
  }
  void PlaceFlagPicker() { PlaceArchive("flag_picker.efires", FlagPickerArchive()); }
  UICarouselView *Carousel() { return UICarouselViewRecord(lw_->usersView); }

  std::vector<std::unique_ptr<TestUser>> users_store_;
  std::vector<std::vector<DUPixel>> pictures_;
  std::vector<LWUserRef *> refs_;
};

TEST_F(LoginCarousel, ArrowKeysPageTheCarouselAndAClickOpensTheLoginPane) {
  MakeUsers(5);
  Create(refs_);
  struct Seen {
    INT32 highlighted, offset;
  };
  std::vector<Seen> seen;
  auto note = [&] { seen.push_back({Carousel()->keyboardHighlighted, Carousel()->scrollOffset}); };
  Probe(400, note);
  for (int i = 0; i < 3; i++) Key(500 + 100 * i, 0x4F /* right */);
  Probe(1500, note);
  Key(1600, 0x50 /* left */);
  Probe(2500, note);
  // A click on the fourth user's tile: it moves to the centre and the login pane opens for it.
  Probe(2600, [&] {
    // The tile's rectangle is relative to the users view, so the view's origin is added to get
    // screen coordinates. It is fetched at click time because the earlier keys have scrolled the
    // carousel.
    DURect r = UICarouselViewTileRect(lw_->usersView, 3);
    INT32 x = lw_->usersView->frame.x + r.x + 10, y = lw_->usersView->frame.y + r.y + 10;
    simfw::SendFirmwareEvent({{}, kInputEventPointerButton, kInputButtonLeft | kInputActionDown, 0, x, y});
    simfw::SendFirmwareEvent({{}, kInputEventPointerButton, kInputButtonLeft | kInputActionUp, 0, x, y});
  });
  LWUserRef *selected = nullptr;
  UINT32 pane = 99;
  // -2 is neither a user's index nor the -1 that means no selection, so a probe that never ran
  // would show up.
  INT32 centred = -2;
  Probe(4000, [&] {
    selected = lw_->selectedUser;
    pane = lw_->paneState;
    centred = UICarouselViewSelectedIndex(lw_->usersView);
  });
  Key(4100, kEscape);
  INT32 afterEscape = -2;
  Probe(5500, [&] { afterEscape = UICarouselViewSelectedIndex(lw_->usersView); });
  Probe(5600, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  ASSERT_EQ(seen.size(), 3u);
  // An avatar's width plus the spacing makes 68 per user, so the scrolled offset expected below is
  // -136.
  const INT32 pitch = 48 + 20;
  EXPECT_EQ(seen[0].highlighted, 0);
  EXPECT_EQ(seen[0].offset, 0);
  EXPECT_EQ(seen[1].highlighted, 3);
  EXPECT_EQ(seen[1].offset, -2 * pitch);  // the second page, clamped to the last two users
  EXPECT_EQ(seen[2].highlighted, 2);
  EXPECT_EQ(selected, refs_[3]);
  EXPECT_EQ(pane, kLWPaneLogin);
  EXPECT_EQ(centred, 3);
  EXPECT_EQ(afterEscape, -1);
  EXPECT_EQ(exit_.exitCode, kLWExitRestart);
}

TEST_F(LoginCarousel, ShiftMakesTheCarouselsAnimationsFourTimesFiner) {
  MakeUsers(5);
  Create(refs_);
  std::vector<UINT32> factors;
  auto note = [&] { factors.push_back(UICarouselAnimationFactor()); };
  Probe(300, note);
  At(400, [] { simfw::SendFirmwareEvent({{}, kInputEventModifiersPressed, 0, 0x02, 0, 0}); });
  Probe(500, note);
  At(600, [] { simfw::SendFirmwareEvent({{}, kInputEventModifiersReleased, 0, 0x02, 0, 0}); });
  Probe(700, note);
  Probe(800, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  // Shift counts only while held: 3 before, 3 x 4 = 12 at 500 ms, and 3 again after the release at
  // 600 ms.
  EXPECT_EQ(factors, (std::vector<UINT32>{3, 12, 3}));
}

TEST_F(LoginCarousel, OneUserGetsTheSingleTile) {
  MakeUsers(1);
  Create(refs_);
  Probe(400, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(lw_->usersView->frame.width, 48);
  // No key or click chose the user; a lone user goes straight to the login pane.
  EXPECT_EQ(lw_->paneState, kLWPaneLogin);
}

TEST_F(LoginCarousel, AWindowDestroyedBeforeItsRunDestroysTheFlagButtonOnce) {
  PlaceFlagPicker();
  MakeUsers(2);
  Create(refs_);
  ASSERT_EQ(LoginWindowPrepare(lw_.get()), 0u);  // the views are made, none is on the screen yet
  ASSERT_NE(lw_->flagPickerButton, nullptr);
  ASSERT_EQ(lw_->flagPickerButton->screen, nullptr);
  EXPECT_EQ(LoginWindowDestroy(lw_.get()), 0u);
  created_ = false;
  EXPECT_EQ(lw_->flagPickerButton, nullptr);
  EXPECT_EQ(Console().find("DUViewDestroy failed"), std::string::npos);
}

TEST_F(LoginCarousel, TheFlagPickersLayoutReachesThePasswordFieldAndCommandSpaceFlashesIt) {
  PlaceFlagPicker();
  MakeUsers(1);
  Create(refs_);
  const EFIKeyboardLayout *layout = nullptr;
  std::vector<bool> visible;
  Probe(300, [&] {
    // A failed ASSERT here leaves only this lambda, and the run goes on; hence the null check on
    // flagPicker after Run().
    ASSERT_NE(lw_->flagPickerButton, nullptr);
    EXPECT_EQ(lw_->flagPickerButton->frame.x + lw_->flagPickerButton->frame.width, screen_->size.width - 4);
    EXPECT_EQ(lw_->flagPickerButton->frame.y, 2);
  });
  Probe(400, [&] { Click(0, lw_->flagPickerButton); });
  Probe(600, [&] {
    ASSERT_TRUE(LumoMenuIsOpen(lw_->flagPicker->menu));
    // With items 20 high, 25 below the table's top falls in the second one (20 to 39), which is
    // "1_flag".
    DURect t = lw_->flagPicker->menu->tableView->frame;
    simfw::SendFirmwareEvent({{}, kInputEventPointerMoved, kInputPointerMove, 0, t.x + 10, t.y + 25});
  });
  // The press follows the move onto the item, and no release is sent before the layout is read at
  // 1500 ms.
  At(700, [&] {
    DURect t = lw_->flagPicker->menu->tableView->frame;
    simfw::SendFirmwareEvent({{}, kInputEventPointerButton, kInputButtonLeft | kInputActionDown, 0, t.x + 10, t.y + 25});
  });
  Probe(1500, [&] { layout = UIPasswordTextFieldRecord(lw_->passwordField)->keyboardLayout; });
  Key(1600, 0x2C /* space */, kCommand);
  // Seven samples, from 1650 to 2250 ms, start 50 ms after the key. The button is expected hidden
  // in the first, third and fifth, and visible in the last two, so the flashing must end with it
  // shown.
  for (int t = 1650; t < 2300; t += 100) Probe(t, [&] { visible.push_back(lw_->flagPickerButton->visible != 0); });
  Probe(2400, [&] { Click(0, lw_->restartButton); });
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(lw_->flagPicker ? lw_->flagPicker->chosen->state : std::string(), std::string("1_flag"));
  EXPECT_EQ(layout, &lw_->flagPicker->layout);
  EXPECT_EQ(visible, (std::vector<bool>{false, true, false, true, false, true, true}));
}

}  // namespace
