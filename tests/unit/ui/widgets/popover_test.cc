// Popovers: the description's checks, the content-sized frame and item placement, and pressing items.
#include <vector>

#include "ui/events/responder.h"
#include "ui/widgets/popover.h"
#include "unit/ui/ui_machine.h"

namespace {

// Holds the index of the item that fired. Index 0 is a real item, so -1 stands for none.
int gFired = -1;
VOID Fire(DUView *, UINT32 item, VOID *) { gFired = static_cast<int>(item); }
// Queued by a test behind an item's action, to end the run loop once that action has run.
UINT64 ExitLoop(RunLoop *, UINT64, UINT64) {
  RunLoopExit();
  return 0;
}

class PopoverTest : public UiMachine {
 protected:
  void SetUp() override {
    UiMachine::SetUp();
    gFired = -1;
    // The density is a global setting that changes the margins, so each test starts from single
    // density.
    DUSetDoubleDensity(false);
    ASSERT_EQ(DUScreenCreate(&screen_, DUColor(0, 0, 0, 0)), EFI_SUCCESS);
    // Every picture has its own red value, which is how the tests tell what was drawn at a pixel.
    frame_.assign(300 * 10, DUColor(0xF0, 0xF0, 0xF0, 0));
    arrow_.assign(20 * 10, DUColor(0xA0, 0, 0, 0));
    title_.assign(200 * 20, DUColor(0x11, 0, 0, 0));
    button_.assign(80 * 20, DUColor(0x22, 0, 0, 0));
    pressed_.assign(80 * 20, DUColor(0x33, 0, 0, 0));
    info_ = {};
    info_.width = 300;
    info_.topFrameImage = info_.tileFrameImage = info_.bottomFrameImage = frame_.data();
    // Sizes are height first here too: 300 wide and 10 high, one picture serving as top, tile and
    // bottom.
    info_.topFrameSize = info_.tileFrameSize = info_.bottomFrameSize = {10, 300};
    info_.upArrowImage = arrow_.data();
    info_.upArrowSize = {10, 20};
    info_.upArrowX = 40;
    info_.itemCount = 3;
    // An item gives its normal and pressed pictures, its size, the gap below it, and its action.
    // The title has neither a pressed picture nor an action.
    info_.items[0] = {title_.data(), nullptr, {20, 200}, 10, nullptr, nullptr};
    info_.items[1] = {button_.data(), pressed_.data(), {20, 80}, 3, Fire, nullptr};
    // Half as wide as the button above, so the tests can tell a shared left edge from centring. It
    // needs only 800 of the buffer's 1600 pixels.
    info_.items[2] = {button_.data(), pressed_.data(), {20, 40}, 0, Fire, nullptr};
    info_.centerTitle = true;
  }
  void TearDown() override {
    DUScreenDestroy(screen_);
    UiMachine::TearDown();
  }
  // Takes screen coordinates, while item rectangles are relative to the popover.
  BOOLEAN Pointer(UINT64 action, INT32 x, INT32 y) {
    InputEvent e = {{}, kInputEventPointerButton, kInputButtonLeft | action, 0, x, y};
    return DUScreenDispatchEvent(screen_, &e);
  }
  static DUPixel At(DUView *v, INT32 x, INT32 y) { return v->pixels[y * v->imageSize.width + x]; }

  DUScreen *screen_ = nullptr;
  std::vector<DUPixel> frame_, arrow_, title_, button_, pressed_;
  UIPopoverInfo info_;
};

TEST_F(PopoverTest, WidthMustBePositiveAndFramePiecesPresent) {
  DUView *v = nullptr;
  for (INT32 width : {0, -4}) {
    info_.width = width;
    EXPECT_EQ(UIPopoverCreate(&v, &info_), 1u);
    EXPECT_NE(Console().find("info->width is not valid is: " + std::to_string(width)), std::string::npos);
  }
  info_.width = 300;
  info_.tileFrameImage = nullptr;
  EXPECT_EQ(UIPopoverCreate(&v, &info_), 1u);
  EXPECT_NE(Console().find("userData->info.tileFrameImage is NULL"), std::string::npos);
  // None of the failed calls may leave anything in the caller's pointer.
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(UIPopoverRegisterForEvents(nullptr), 1u);
  EXPECT_NE(Console().find("popover is NULL"), std::string::npos);
}

TEST_F(PopoverTest, SizedToItsContentWithTheTitleCentredAndItemsFromTheWidestsLeftEdge) {
  DUView *v = nullptr;
  ASSERT_EQ(UIPopoverCreate(&v, &info_), 0u);
  EXPECT_EQ(v->frame.x, 200);
  // The sum is 10 + 30 + 30 + 23 + 20 + 25 = 138.
  EXPECT_EQ(v->frame.height, 10 + 30 + (20 + 10) + (20 + 3) + 20 + 25);  // arrow, margins, items and gaps
  UIPopover *p = UIPopoverRecord(v);
  // The title is centred by itself: (300 - 200) / 2 = 50.
  EXPECT_EQ(p->itemRects[0].x, 50);
  EXPECT_EQ(p->itemRects[0].y, 40);
  EXPECT_EQ(p->itemRects[1].x, 110);  // the widest of the others is 80 wide
  // Only 40 wide, it would start at 130 if centred alone; it takes the left edge of the 80-wide
  // item instead, (300 - 80) / 2 = 110.
  EXPECT_EQ(p->itemRects[2].x, 110);
  EXPECT_EQ(p->itemRects[2].y, 40 + 30 + 23);
  EXPECT_EQ(At(v, 40, 5).red, 0xA0);
  // The strip beside the arrow stays fully transparent, as the frame begins below it.
  EXPECT_EQ(At(v, 5, 5).transparency, 255);
  DUViewDestroy(v);
}

// Between two items lies the first one's own gap, the middle margin when it gives none (26, 52 at double
// density), or nothing when it joins the next; below the last item only the bottom margin.
TEST_F(PopoverTest, ItemsWithoutAGapOfTheirOwnAreApartByTheMiddleMargin) {
  for (bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "double density" : "single density");
    DUSetDoubleDensity(dense);
    // Double density doubles the margins only. Item sizes, the arrow's 10 and a gap given by an
    // item stay as they are.
    const INT32 top = dense ? 60 : 30, between = dense ? 52 : 26, bottom = dense ? 50 : 25;
    info_.itemCount = 4;
    info_.items[0] = {title_.data(), nullptr, {20, 200}, 10, nullptr, nullptr};
    info_.items[1] = {button_.data(), nullptr, {20, 80}, 0, nullptr, nullptr};
    info_.items[2] = {button_.data(), nullptr, {20, 80}, kUIPopoverJoined, nullptr, nullptr};
    // As the last item its gap of 7 must not count: the height ends with the bottom margin alone.
    info_.items[3] = {button_.data(), nullptr, {20, 80}, 7, nullptr, nullptr};
    DUView *v = nullptr;
    ASSERT_EQ(UIPopoverCreate(&v, &info_), 0u);
    UIPopover *p = UIPopoverRecord(v);
    const INT32 y0 = 10 + top;
    EXPECT_EQ(p->itemRects[0].y, y0);
    EXPECT_EQ(p->itemRects[1].y, y0 + 20 + 10);
    EXPECT_EQ(p->itemRects[2].y, y0 + 20 + 10 + 20 + between);
    EXPECT_EQ(p->itemRects[3].y, y0 + 20 + 10 + 20 + between + 20);
    // At single density the items start at 40, 70, 116 and 136, and the height is 136 + 20 + 25 =
    // 181. At double density they start at 70, 100, 172 and 192, and the height is 262.
    EXPECT_EQ(v->frame.height, p->itemRects[3].y + 20 + bottom);
    DUViewDestroy(v);
  }
  DUSetDoubleDensity(false);
}

TEST_F(PopoverTest, PressingAnItemHighlightsItAndReleasingFiresItLater) {
  DUView *v = nullptr;
  ASSERT_EQ(UIPopoverCreate(&v, &info_), 0u);
  ASSERT_EQ(DUScreenAddView(screen_, v), EFI_SUCCESS);
  ASSERT_EQ(UIPopoverRegisterForEvents(v), 0u);
  DURect r = UIPopoverRecord(v)->itemRects[1];
  // Adds the popover's place on the screen to the item's rectangle, and 5 more to land inside it.
  INT32 x = v->frame.x + r.x + 5, y = v->frame.y + r.y + 5;
  EXPECT_TRUE(Pointer(kInputActionDown, x, y));
  EXPECT_EQ(At(v, r.x + 5, r.y + 5).red, 0x33);
  EXPECT_TRUE(Pointer(kInputActionUp, x, y));
  EXPECT_EQ(At(v, r.x + 5, r.y + 5).red, 0x22);
  // The release has already restored the normal picture, but the action is only queued and waits
  // for the run loop.
  EXPECT_EQ(gFired, -1);
  // Must be queued after the release, so that the item's action is ahead of it when the loop runs.
  RunLoopExecuteDeferredFunc(ExitLoop, 0, 0, "exit");
  RunLoopRun();
  EXPECT_EQ(gFired, 1);

  // Outside a non-modal popover a press hides it.
  EXPECT_FALSE(Pointer(kInputActionDown, 5, 5));
  // The press hides the popover but is not taken by it: the dispatch above returned false.
  EXPECT_FALSE(v->visible);
}

}  // namespace
