// The users carousel on a simulated screen: paging and its limits, the pacing factor, keyboard highlight,
// clicks through the screen's dispatch and the select and deselect animations.
#include <string>
#include <vector>

#include "sim/simfw.h"
#include "ui/events/responder.h"
#include "ui/widgets/users_carousel.h"
#include "unit/ui/ui_machine.h"

namespace {

constexpr INT32 kTile = 40;
constexpr INT32 kSpacing = 20;
constexpr INT32 kPitch = kTile + kSpacing;

struct Calls {
  std::vector<std::string> log;
};
Calls gCalls;

VOID Clicked(DUView *, INT32 tile, VOID *) { gCalls.log.push_back("clicked " + std::to_string(tile)); }
VOID Back(DUView *, INT32 tile, VOID *) { gCalls.log.push_back("back " + std::to_string(tile)); }
std::vector<size_t> gDrawsAtChange;
size_t ScreenCopies();
VOID Changed(DUView *, INT32 tile, VOID *) {
  gCalls.log.push_back("changed " + std::to_string(tile));
  gDrawsAtChange.push_back(ScreenCopies());
}

UINT64 ExitLoop(RunLoop *, UINT64, UINT64) {
  RunLoopExit();
  return 0;
}

class CarouselTest : public UiMachine {
 public:
  static size_t Copies() { return BltRects().size(); }

 protected:
  void SetUp() override {
    UiMachine::SetUp();
    gCalls = {};
    UICarouselSetAnimationFactor(3);
    ASSERT_EQ(DUScreenCreate(&screen_, DUColor(0, 0, 0, 0)), EFI_SUCCESS);
    // Each tile's pictures carry the tile index in red and the picture kind in green.
    for (int t = 0; t < 8; t++)
      for (UINT32 k = 0; k < kUICarouselPictureCount; k++)
        pictures_[t][k].assign(kTile * kTile, DUColor(static_cast<UINT8>(0x10 * (t + 1)), static_cast<UINT8>(k), 0, 0));
    arrow_.assign(10 * 10, DUColor(0xEE, 0, 0, 0));
    arrowDown_.assign(10 * 10, DUColor(0xDD, 0, 0, 0));
    shadow_.assign(8 * 8, DUColor(0x77, 0, 0, 0));
  }
  void TearDown() override {
    DUScreenDestroy(screen_);
    UICarouselSetAnimationFactor(1);
    UiMachine::TearDown();
  }

  DUView *Make(UINT32 count, INT32 visible = 3) {
    tiles_.clear();
    for (UINT32 t = 0; t < count; t++) {
      UICarouselTile tile = {{kTile, kTile}, {}};
      for (UINT32 k = 0; k < kUICarouselPictureCount; k++) tile.pictures[k] = pictures_[t][k].data();
      tiles_.push_back(tile);
    }
    UICarouselInfo info = {};
    info.tileCount = count;
    info.tiles = tiles_.data();
    info.tileSize = {kTile, kTile};
    info.tileSpacing = kSpacing;
    info.visibleTiles = visible;
    info.tileClicked = Clicked;
    info.goingBack = Back;
    info.selectionChanged = Changed;
    info.goPrevUpImage = arrow_.data();
    info.goPrevDownImage = arrowDown_.data();
    info.goPrevSize = {10, 10};
    info.goNextUpImage = arrow_.data();
    info.goNextDownImage = arrowDown_.data();
    info.goNextSize = {10, 10};
    UICarouselShadows shadows = {shadow_.data(), {8, 8}, shadow_.data(), {8, 8}};
    DUView *view = nullptr;
    EXPECT_EQ(UICarouselViewCreate(&view, &info, &shadows), 0u);
    if (!view) return nullptr;
    EXPECT_EQ(DUScreenAddView(screen_, view), EFI_SUCCESS);
    EXPECT_EQ(UICarouselViewRegisterForEvents(view), 0u);
    DUScreenDraw(screen_);
    return view;
  }
  // The pixel of the view's own buffer.
  static DUPixel At(DUView *v, INT32 x, INT32 y) { return v->pixels[y * v->imageSize.width + x]; }
  static INT32 Offset(DUView *v) { return UICarouselViewRecord(v)->scrollOffset; }
  // Screen point of a tile's centre.
  static DUPoint TileCentre(DUView *v, INT32 i) {
    DURect r = UICarouselViewTileRect(v, i);
    return {v->frame.x + r.x + r.width / 2, v->frame.y + r.y + r.height / 2};
  }
  BOOLEAN Pointer(UINT64 action, DUPoint p) {
    InputEvent e = {{}, kInputEventPointerButton, kInputButtonLeft | action, 0, p.x, p.y};
    return DUScreenDispatchEvent(screen_, &e);
  }
  BOOLEAN Click(DUPoint p) { return Pointer(kInputActionDown, p) && Pointer(kInputActionUp, p); }
  static void Drain() {
    RunLoopExecuteDeferredFunc(ExitLoop, 0, 0, "exit");
    RunLoopRun();
  }
  // Sleeps armed since the log was cleared, by their period in milliseconds.
  static std::vector<uint64_t> SleepPeriodsMs() {
    std::vector<uint64_t> periods;
    for (const simfw::CallRecord &c : simfw::CallsTo("SetTimer"))
      if (c.args.size() >= 3 && c.args[1] == TimerRelative) periods.push_back(c.args[2] / 10000);
    return periods;
  }

  DUScreen *screen_ = nullptr;
  std::vector<DUPixel> pictures_[8][kUICarouselPictureCount];
  std::vector<DUPixel> arrow_, arrowDown_, shadow_;
  std::vector<UICarouselTile> tiles_;
};

TEST_F(CarouselTest, PagingStopsAtBothEndsAndTheOffsetStaysInRange) {
  DUView *v = Make(5);
  UICarouselView *c = UICarouselViewRecord(v);
  EXPECT_EQ(c->minimumOffset, -2 * kPitch);
  EXPECT_EQ(UICarouselViewScrollBack(v), 1u);  // already at the first page
  EXPECT_EQ(Offset(v), 0);
  EXPECT_EQ(UICarouselViewScrollForward(v), 0u);
  EXPECT_EQ(Offset(v), -2 * kPitch);  // a page is three tiles, but only two lie beyond
  EXPECT_EQ(UICarouselViewScrollForward(v), 1u);
  EXPECT_EQ(Offset(v), -2 * kPitch);
  EXPECT_EQ(UICarouselViewScrollBack(v), 0u);
  EXPECT_EQ(Offset(v), 0);
}

TEST_F(CarouselTest, ThePacingFactorSetsFramesAndTheirLength) {
  struct Row {
    UINT32 factor;
    size_t sleeps;
    uint64_t ms;
  } rows[] = {{3, 29, 22}, {12, 119, 5}};  // a page of 30 frames normally, 120 with shift held
  for (const Row &row : rows) {
    SCOPED_TRACE(row.factor);
    DUView *v = Make(7);
    UICarouselSetAnimationFactor(row.factor);
    simfw::ClearCallLog();
    uint64_t before = simfw::NowUs();
    ASSERT_EQ(UICarouselViewScrollForward(v), 0u);
    std::vector<uint64_t> sleeps = SleepPeriodsMs();
    EXPECT_EQ(sleeps.size(), row.sleeps);  // the last of the frames needs no wait
    for (uint64_t ms : sleeps) EXPECT_EQ(ms, row.ms);
    EXPECT_GE(simfw::NowUs() - before, row.sleeps * row.ms * 1000);
    DUScreenRemoveView(screen_, v);
  }
  UICarouselSetAnimationFactor(4 * 12);
  EXPECT_EQ(UICarouselAnimationFactor(), kUICarouselMaxAnimationFactor);
}

TEST_F(CarouselTest, ArrowsAndPocketsShowOnlyWhereMoreUsersLie) {
  DUView *few = Make(3);
  EXPECT_EQ(UICarouselViewScrollForward(few), 1u);
  UICarouselView *c = UICarouselViewRecord(few);
  EXPECT_FALSE(_UICarouselViewArrowShown(c, false));
  EXPECT_FALSE(_UICarouselViewArrowShown(c, true));
  DURect next = _UICarouselViewArrowRect(c, true);
  EXPECT_EQ(At(few, next.x + 5, next.y + 5).transparency, 255);
  DUScreenRemoveView(screen_, few);

  DUView *many = Make(6);
  c = UICarouselViewRecord(many);
  next = _UICarouselViewArrowRect(c, true);
  DURect prev = _UICarouselViewArrowRect(c, false);
  EXPECT_EQ(At(many, next.x + 5, next.y + 5).red, 0xEE);
  EXPECT_EQ(At(many, prev.x + 5, prev.y + 5).transparency, 255);  // nothing lies before the first page
  INT32 pocketY = c->list.y + c->list.height / 2 + 20;
  EXPECT_EQ(At(many, c->list.x + c->list.width - 4, pocketY).red, 0x77);
  EXPECT_EQ(At(many, c->list.x + 4, pocketY).transparency, 255);

  // Pressing the next arrow shows its pressed picture; the release pages in a deferred call.
  DUPoint arrow = {many->frame.x + next.x + 5, many->frame.y + next.y + 5};
  EXPECT_TRUE(Pointer(kInputActionDown, arrow));
  EXPECT_EQ(At(many, next.x + 5, next.y + 5).red, 0xDD);
  EXPECT_TRUE(Pointer(kInputActionUp, arrow));
  EXPECT_TRUE(c->busy);
  EXPECT_FALSE(Pointer(kInputActionDown, arrow));  // ignored until the page is turned
  Drain();
  EXPECT_FALSE(c->busy);
  EXPECT_EQ(Offset(many), -3 * kPitch);
  EXPECT_EQ(At(many, prev.x + 5, prev.y + 5).red, 0xEE);
  EXPECT_EQ(At(many, c->list.x + 4, pocketY).red, 0x77);
}

TEST_F(CarouselTest, TileRectanglesAndKeyboardHighlight) {
  DUView *v = Make(5);
  UICarouselView *c = UICarouselViewRecord(v);
  DURect first = UICarouselViewTileRect(v, 0);
  EXPECT_EQ(first.x, c->list.x + kSpacing + kTile / 2);
  EXPECT_EQ(UICarouselViewTileRect(v, 1).x - first.x, kPitch);
  for (INT32 bad : {-1, 5}) {
    DURect r = UICarouselViewTileRect(v, bad);
    EXPECT_TRUE(DURectIsEmpty(&r));
    EXPECT_NE(Console().find("tile index (" + std::to_string(bad) + ") out of bounds [0..4]"), std::string::npos);
  }
  EXPECT_EQ(UICarouselViewSetKeyboardSelectionIndex(v, 7), 1u);
  EXPECT_NE(Console().find("Invalid new selection 7"), std::string::npos);

  ASSERT_EQ(UICarouselViewSetKeyboardSelectionIndex(v, 1), 0u);
  DURect r = UICarouselViewTileRect(v, 1);
  EXPECT_EQ(At(v, r.x + 2, r.y + 2).green, kUICarouselPictureHighlighted);
  // Highlighting a tile beyond the page turns to its page.
  ASSERT_EQ(UICarouselViewSetKeyboardSelectionIndex(v, 4), 0u);
  EXPECT_EQ(Offset(v), -2 * kPitch);
  r = UICarouselViewTileRect(v, 4);
  EXPECT_EQ(At(v, r.x + 2, r.y + 2).red, 0x50);
  EXPECT_EQ(At(v, r.x + 2, r.y + 2).green, kUICarouselPictureHighlighted);
}

TEST_F(CarouselTest, ClickSelectsWithTheAnimationAndTheCentreTileGoesBack) {
  DUView *v = Make(5);
  UICarouselView *c = UICarouselViewRecord(v);
  DUPoint p = TileCentre(v, 0);
  EXPECT_TRUE(Pointer(kInputActionDown, p));
  DURect r = UICarouselViewTileRect(v, 0);
  EXPECT_EQ(At(v, r.x + 2, r.y + 2).green, kUICarouselPicturePressed);
  EXPECT_TRUE(Pointer(kInputActionUp, p));
  simfw::ClearCallLog();
  Drain();
  EXPECT_EQ(gCalls.log, (std::vector<std::string>{"changed 0", "clicked 0"}));
  EXPECT_EQ(UICarouselViewSelectedIndex(v), 0);
  EXPECT_EQ(c->state, UICarouselViewCenteredState);
  EXPECT_TRUE(SleepPeriodsMs().empty());  // select frames are drawn back to back
  // Centred: the tile at the centre, the list gone, no paging.
  INT32 centre = v->frame.width / 2 - kTile / 2;
  EXPECT_EQ(At(v, centre + 2, r.y + 2).red, 0x10);
  EXPECT_EQ(At(v, r.x + 2, r.y + 2).transparency, 255);
  EXPECT_EQ(UICarouselViewScrollForward(v), 1u);
  EXPECT_NE(Console().find("cannot scroll forward: (userData->state != UICarouselViewListState)"), std::string::npos);

  // Tiles other than the centre one no longer react; the centre one goes back.
  EXPECT_FALSE(Pointer(kInputActionDown, TileCentre(v, 2)));
  DUPoint mid = {v->frame.x + centre + 5, v->frame.y + r.y + 5};
  EXPECT_TRUE(Pointer(kInputActionDown, mid));
  EXPECT_EQ(At(v, centre + 2, r.y + 2).green, kUICarouselPictureSelectedPressed);
  EXPECT_TRUE(Pointer(kInputActionUp, mid));
  Drain();
  EXPECT_EQ(gCalls.log.back(), "back 0");
  EXPECT_EQ(UICarouselViewSelectedIndex(v), -1);
  EXPECT_EQ(c->state, UICarouselViewListState);
  EXPECT_EQ(At(v, r.x + 2, r.y + 2).red, 0x10);
}

TEST_F(CarouselTest, TheSelectionChangeFiresAtFrameThreeKOfTheLastPhase) {
  DUView *v = Make(3);
  UICarouselView *c = UICarouselViewRecord(v);
  // Tile 1 of three sits at the centre: op 2 alone; tile 0 does not: op 5 and then op 6.
  struct Row {
    INT32 tile;
    size_t drawsAtChange;
  } rows[] = {{1, 3 * 3}, {0, 8 * 3 + 3 * 3}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.tile);
    gCalls = {};
    gDrawsAtChange.clear();
    simfw::ClearCallLog();
    ASSERT_EQ(UICarouselViewSelectTile(v, row.tile, true), 0u);
    ASSERT_EQ(gCalls.log, (std::vector<std::string>{"changed " + std::to_string(row.tile)}));
    EXPECT_EQ(gDrawsAtChange, std::vector<size_t>{row.drawsAtChange});
    EXPECT_EQ(c->lastOperation, row.tile == 1 ? kUICarouselDrawSelectInPlace : kUICarouselDrawCenterFadeIn);
    ASSERT_EQ(UICarouselViewDeselect(v, true), 0u);
  }
  // Without animation the select draw (op 2) shows at once, also for a tile away from the centre.
  ASSERT_EQ(UICarouselViewSelectTile(v, 2, false), 0u);
  EXPECT_EQ(UICarouselViewSelectedIndex(v), 2);
  EXPECT_EQ(c->lastOperation, kUICarouselDrawSelectInPlace);
}

TEST_F(CarouselTest, DrawOperationErrorsAreLoggedAndRefused) {
  DUView *v = Make(3);
  struct Row {
    INT32 op;
    UINT32 frame, frames;
    const char *text;
  } rows[] = {
      {8, 0, 0, "Unknown drawOperation: 8"},
      {kUICarouselDrawTilesList, 1, 4, "Inconsitency (numOfFrames > 0) but drawOperation is DrawTilesList"},
      {kUICarouselDrawListFadeOut, 5, 4, "impossible to have (frame_i > numOfFrames)"},
      {kUICarouselDrawCenterTile, 0, 0, "No tile is selected"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(_UICarouselViewDrawFrame(v, row.op, row.frame, row.frames), 1u);
    EXPECT_NE(Console().find(row.text), std::string::npos);
  }
  EXPECT_EQ(_UICarouselViewTransparency(kUICarouselDrawListFadeOut, 2, 4), 127);
  EXPECT_EQ(_UICarouselViewTransparency(kUICarouselDrawListFadeIn, 1, 4), 255 - 63);
  EXPECT_EQ(_UICarouselViewTransparency(kUICarouselDrawCenterFadeIn, 0, 0), 0);
}

TEST_F(CarouselTest, CreateRefusesMissingArgumentsAndTheSingleTileClicks) {
  UICarouselInfo info = {};
  EXPECT_EQ(UICarouselViewCreate(nullptr, &info, nullptr), 1u);
  DUView *v = nullptr;
  EXPECT_EQ(UICarouselViewCreate(&v, nullptr, nullptr), 1u);
  EXPECT_NE(Console().find("No carouselView given as argument"), std::string::npos);
  EXPECT_NE(Console().find("No info given as argument"), std::string::npos);
  EXPECT_EQ(UISingleTileViewRegisterForEvents(nullptr), 1u);
  EXPECT_NE(Console().find("singleTileView is NULL"), std::string::npos);

  UICarouselTile tile = {{kTile, kTile}, {pictures_[0][0].data(), pictures_[0][1].data()}};
  DUView *single = nullptr;
  ASSERT_EQ(UISingleTileViewCreate(&single, &tile, Clicked, nullptr), 0u);
  ASSERT_EQ(DUViewSetOrigin(single, {100, 100}), EFI_SUCCESS);
  ASSERT_EQ(DUScreenAddView(screen_, single), EFI_SUCCESS);
  ASSERT_EQ(UISingleTileViewRegisterForEvents(single), 0u);
  EXPECT_TRUE(Pointer(kInputActionDown, {110, 110}));
  EXPECT_EQ(At(single, 5, 5).green, kUICarouselPicturePressed);
  EXPECT_TRUE(Pointer(kInputActionUp, {110, 110}));
  EXPECT_TRUE(gCalls.log.empty());  // the callback waits for the run loop
  Drain();
  EXPECT_EQ(gCalls.log, (std::vector<std::string>{"clicked 0"}));
}

size_t ScreenCopies() { return CarouselTest::Copies(); }

}  // namespace
