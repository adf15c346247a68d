// Drawing utilities: compositing arithmetic, z-order, damage, pins, visibility and event delivery.
#include <vector>

#include "lib/firmware_services.h"
#include "lib/pool.h"
#include "ui/drawing/compositing.h"
#include "ui/drawing/constraints.h"
#include "ui/drawing/view.h"
#include "ui/events/responder.h"
#include "unit/ui/ui_machine.h"

namespace {

TEST(Compositing, Formulas) {
  struct Row {
    DUPixel dst, src;
    UINT8 view;
    DUPixel expected;
  } rows[] = {
      // An opaque source replaces the colour.
      {{10, 20, 30, 0}, {200, 100, 50, 0}, 0, {200, 100, 50, 0}},
      // Half-transparent over opaque: s x 127 / 255 + d x 128 / 255, still opaque.
      {{10, 20, 30, 0}, {200, 100, 50, 128}, 0, {200 * 127 / 255 + 10 * 128 / 255, 100 * 127 / 255 + 20 * 128 / 255, 50 * 127 / 255 + 30 * 128 / 255, 0}},
      // Invisible source or view: nothing changes.
      {{10, 20, 30, 40}, {200, 100, 50, 255}, 0, {10, 20, 30, 40}},
      {{10, 20, 30, 40}, {200, 100, 50, 0}, 255, {10, 20, 30, 40}},
      // The view's transparency lands on the destination's transparency.
      {{10, 20, 30, 0}, {200, 100, 50, 0}, 128, {200, 100, 50, 128}},
      // Both partly transparent: h = 100 x 50 / 255 = 19, l = 236, m = 205 x 255 / 236 = 221.
      {{0, 0, 0, 100}, {255, 255, 255, 50}, 0, {221, 221, 221, 19}},
  };
  for (const Row &row : rows) {
    DUPixel d = row.dst;
    DUCompositePixel(&d, row.src, row.view);
    EXPECT_EQ(d.blue, row.expected.blue) << int(row.src.transparency) << "/" << int(row.view);
    EXPECT_EQ(d.green, row.expected.green);
    EXPECT_EQ(d.red, row.expected.red);
    EXPECT_EQ(d.transparency, row.expected.transparency) << int(row.src.transparency) << "/" << int(row.view);
  }
}

TEST(Compositing, BuffersAreClippedToDestinationAndClip) {
  std::vector<DUPixel> dst(8 * 8, DUPixel{0, 0, 0, 0});
  std::vector<DUPixel> src(4 * 4, DUPixel{9, 9, 9, 0});
  DURect clip = DURectMake(0, 0, 8, 6);
  EXPECT_EQ(DUCompositePixelBuffers(dst.data(), {8, 8}, &clip, src.data(), {4, 4}, {6, 4}, 0, nullptr), EFI_SUCCESS);
  int painted = 0;
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      if (dst[y * 8 + x].blue == 9) {
        painted++;
        EXPECT_TRUE(x >= 6 && y >= 4 && y < 6) << x << "," << y;
      }
  EXPECT_EQ(painted, 4);
  EXPECT_EQ(DUCompositePixelBuffers(dst.data(), {8, 8}, &clip, src.data(), {4, 4}, {20, 0}, 0, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(DUCompositePixelBuffers(dst.data(), {8, 8}, &clip, src.data(), {4, 4}, {-4, 0}, 0, nullptr), EFI_NOT_FOUND);
}

TEST(Rectangles, Helpers) {
  DURect a = DURectMake(0, 0, 10, 10), b = DURectMake(5, 5, 10, 10), far = DURectMake(20, 20, 2, 2), empty = DURectMake(0, 0, 0, 5);
  DURect out;
  ASSERT_EQ(DURectIntersection(&a, &b, &out), EFI_SUCCESS);
  EXPECT_TRUE(DURectEqual(&out, &(const DURect &)DURectMake(5, 5, 5, 5)));
  EXPECT_EQ(DURectIntersection(&a, &far, &out), EFI_NOT_FOUND);
  EXPECT_EQ(DURectIntersection(&a, &empty, &out), EFI_INVALID_PARAMETER);
  DURectUnion(&a, &far, &out);
  EXPECT_TRUE(DURectEqual(&out, &(const DURect &)DURectMake(0, 0, 22, 22)));
  DURectUnion(&empty, &b, &out);
  EXPECT_TRUE(DURectEqual(&out, &b));
  EXPECT_TRUE(DURectContainsPoint(&a, {0, 9}));
  EXPECT_FALSE(DURectContainsPoint(&a, {10, 0}));
  DURect c = DURectCenterSize(&a, {4, 3});
  EXPECT_EQ(c.x, 3);
  EXPECT_EQ(c.y, 3);
}

class ScreenTest : public UiMachine {
 protected:
  void SetUp() override {
    UiMachine::SetUp();
    ASSERT_EQ(DUScreenCreate(&screen_, DUColor(0, 0, 0x40, 0)), EFI_SUCCESS);
  }
  void TearDown() override {
    if (screen_) DUScreenDestroy(screen_);
    UiMachine::TearDown();
  }
  // A solid view of one colour, added to the screen.
  DUView *Solid(DURect frame, DUPixel color, bool add = true) {
    DUView *view = nullptr;
    EXPECT_EQ(DUViewCreate(&view, frame), EFI_SUCCESS);
    size_t n = static_cast<size_t>(frame.width) * frame.height;
    view->pixels = static_cast<DUPixel *>(AllocatePoolUntracked(n * sizeof(DUPixel)));
    for (size_t i = 0; i < n; i++) view->pixels[i] = color;
    view->imageSize = {frame.height, frame.width};
    if (add) EXPECT_EQ(DUScreenAddView(screen_, view), EFI_SUCCESS);
    return view;
  }
  DUScreen *screen_ = nullptr;
};

TEST_F(ScreenTest, DestroyWipesTheBufferThatShowedTheViews) {
  Solid(DURectMake(0, 0, 40, 20), DUColor(0xFF, 0xFF, 0xFF, 0));
  ASSERT_EQ(DUScreenDraw(screen_), EFI_SUCCESS);
  void *buffer = screen_->buffer;
  FreeWatch watch;
  ASSERT_EQ(DUScreenDestroy(screen_), EFI_SUCCESS);
  screen_ = nullptr;
  ASSERT_TRUE(watch.zeroed.count(buffer));
  EXPECT_TRUE(watch.zeroed[buffer]);
}

TEST_F(ScreenTest, EqualZOrdersDrawInInsertionOrderAndARaisedViewDrawsAbove) {
  DUView *first = Solid(DURectMake(10, 10, 50, 50), DUColor(255, 0, 0, 0));
  Solid(DURectMake(30, 30, 50, 50), DUColor(0, 255, 0, 0));
  ASSERT_EQ(DUScreenDraw(screen_), EFI_SUCCESS);
  EXPECT_EQ(Pixel(40, 40), 0x00FF00u);
  EXPECT_EQ(Pixel(15, 15), 0xFF0000u);
  EXPECT_EQ(Pixel(500, 500), 0x000040u);
  ASSERT_EQ(DUViewSetZOrder(first, 6000), EFI_SUCCESS);
  ASSERT_EQ(DUViewSetNeedsDisplay(first), EFI_SUCCESS);
  EXPECT_EQ(Pixel(40, 40), 0xFF0000u);
  EXPECT_EQ(DUViewSetZOrder(first, 999), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DUViewSetZOrder(first, 10001), EFI_INVALID_PARAMETER);
}

TEST_F(ScreenTest, DamageIsTheWholeScreenFirstThenTheOldAndNewFrames) {
  Solid(DURectMake(0, 0, 1024, 768), DUColor(0, 0, 0, 0));  // an opaque backdrop repaints what views leave
  DUView *mover = Solid(DURectMake(100, 100, 20, 10), DUColor(255, 255, 255, 0));
  DUView *still = Solid(DURectMake(600, 600, 20, 20), DUColor(0, 0, 255, 0));
  ASSERT_EQ(DUScreenDraw(screen_), EFI_SUCCESS);
  EXPECT_EQ(BltRects(), (std::vector<std::vector<uint64_t>>{{0, 0, 1024, 768}}));
  simfw::ClearCallLog();
  ASSERT_EQ(DUViewSetOrigin(mover, {130, 105}), EFI_SUCCESS);
  ASSERT_EQ(DUScreenDraw(screen_), EFI_SUCCESS);
  EXPECT_EQ(BltRects(), (std::vector<std::vector<uint64_t>>{{100, 100, 50, 15}}));
  EXPECT_EQ(Pixel(105, 105), 0x000000u);  // the old place is drawn over
  EXPECT_EQ(Pixel(135, 110), 0xFFFFFFu);
  EXPECT_EQ(Pixel(605, 605), 0x0000FFu);
  simfw::ClearCallLog();
  ASSERT_EQ(DUScreenDraw(screen_), EFI_SUCCESS);  // nothing changed: nothing copied
  EXPECT_TRUE(BltRects().empty());
  (void)still;
}

TEST_F(ScreenTest, PinnedViewsFollowTheirAnchor) {
  DUView *a = Solid(DURectMake(100, 100, 40, 20), DUColor(1, 1, 1, 0));
  DUView *b = Solid(DURectMake(0, 0, 10, 10), DUColor(2, 2, 2, 0));
  ASSERT_EQ(DUViewPin(a, kDUAnchorBottomLeft, b, kDUAnchorTopLeft, {0, 10}), EFI_SUCCESS);
  EXPECT_EQ(std::make_pair(b->frame.x, b->frame.y), std::make_pair(100, 130));
  ASSERT_EQ(DUViewSetOrigin(a, {105, 105}), EFI_SUCCESS);
  EXPECT_EQ(std::make_pair(b->frame.x, b->frame.y), std::make_pair(105, 135));
  // The mirror pin moves A when B moves.
  ASSERT_EQ(DUViewSetOrigin(b, {0, 50}), EFI_SUCCESS);
  EXPECT_EQ(std::make_pair(a->frame.x, a->frame.y), std::make_pair(0, 20));
  // Centre anchors use integer halves.
  DUView *c = Solid(DURectMake(0, 0, 5, 5), DUColor(3, 3, 3, 0));
  ASSERT_EQ(DUViewPin(a, kDUAnchorRightMiddle, c, kDUAnchorLeftMiddle, {1, 0}), EFI_SUCCESS);
  EXPECT_EQ(std::make_pair(c->frame.x, c->frame.y), std::make_pair(41, 28));
  EXPECT_EQ(DUViewPin(a, 8, c, 0, {0, 0}), EFI_INVALID_PARAMETER);
  // Hiding A hides what is pinned to it.
  ASSERT_EQ(DUViewSetVisible(a, false), EFI_SUCCESS);
  EXPECT_FALSE(b->visible);
  EXPECT_FALSE(c->visible);
}

std::vector<DUView *> gHandled;
BOOLEAN Consume(DUView *view, InputEvent *, VOID *consume) {
  gHandled.push_back(view);
  return consume != nullptr;
}

TEST_F(ScreenTest, TransparentViewsAreNeitherDrawnNorGivenEvents) {
  gHandled.clear();
  DUView *back = Solid(DURectMake(0, 0, 100, 100), DUColor(0, 0, 255, 0));
  DUView *front = Solid(DURectMake(0, 0, 100, 100), DUColor(255, 0, 0, 0));
  ASSERT_EQ(DUViewSetZOrder(front, 6000), EFI_SUCCESS);
  ASSERT_EQ(DUScreenRegisterResponder(screen_, back, 0xFFFF, Consume, nullptr), EFI_SUCCESS);
  ASSERT_EQ(DUScreenRegisterResponder(screen_, front, 0xFFFF, Consume, reinterpret_cast<VOID *>(1)), EFI_SUCCESS);
  InputEvent event = {{}, kInputEventPointerButton, kInputButtonLeft | kInputActionDown, 0, 5, 5};
  EXPECT_TRUE(DUScreenDispatchEvent(screen_, &event));
  EXPECT_EQ(gHandled, (std::vector<DUView *>{front}));  // front first, and it consumed the event
  ASSERT_EQ(DUViewSetTransparency(front, 255), EFI_SUCCESS);
  ASSERT_EQ(DUScreenDraw(screen_), EFI_SUCCESS);
  EXPECT_EQ(Pixel(5, 5), 0x0000FFu);
  gHandled.clear();
  EXPECT_FALSE(DUScreenDispatchEvent(screen_, &event));
  EXPECT_EQ(gHandled, (std::vector<DUView *>{back}));
  // Masks select kinds; an unregistered responder hears nothing.
  ASSERT_EQ(DUScreenUnregisterResponder(screen_, back), EFI_SUCCESS);
  gHandled.clear();
  EXPECT_FALSE(DUScreenDispatchEvent(screen_, &event));
  EXPECT_TRUE(gHandled.empty());
  EXPECT_EQ(DUScreenRegisterResponder(screen_, back, 0, Consume, nullptr), EFI_UNSUPPORTED);
  DUView *loose = Solid(DURectMake(0, 0, 1, 1), DUColor(0, 0, 0, 0), false);
  EXPECT_EQ(DUScreenRegisterResponder(screen_, loose, 1, Consume, nullptr), EFI_INVALID_PARAMETER);
  DUViewDestroy(loose);
}

TEST_F(ScreenTest, EventsOnlyViewsAreNotDrawnAndRemovedViewsAreGone) {
  DUView *ghost = Solid(DURectMake(0, 0, 10, 10), DUColor(255, 255, 255, 0));
  ASSERT_EQ(DUViewSetKind(ghost, kDUViewKindEventsOnly), EFI_SUCCESS);
  EXPECT_EQ(DUViewSetKind(ghost, 17), EFI_INVALID_PARAMETER);
  ASSERT_EQ(DUScreenDraw(screen_), EFI_SUCCESS);
  EXPECT_EQ(Pixel(5, 5), 0x000040u);
  EXPECT_EQ(DUScreenRemoveView(screen_, ghost), EFI_SUCCESS);
  DUView *other = Solid(DURectMake(0, 0, 1, 1), DUColor(0, 0, 0, 0), false);
  EXPECT_EQ(DUScreenRemoveView(screen_, other), EFI_NOT_FOUND);
  DUViewDestroy(other);
}

TEST_F(ScreenTest, BackgroundViewIsCentredAndRedrawsEverything) {
  Solid(DURectMake(0, 0, 4, 4), DUColor(255, 0, 0, 0));
  ASSERT_EQ(DUScreenDraw(screen_), EFI_SUCCESS);
  DUView *bg = Solid(DURectMake(0, 0, 24, 8), DUColor(0, 255, 0, 0), false);
  ASSERT_EQ(DUScreenSetBackgroundView(screen_, bg), EFI_SUCCESS);
  EXPECT_EQ(std::make_pair(bg->frame.x, bg->frame.y), std::make_pair(500, 380));
  simfw::ClearCallLog();
  ASSERT_EQ(DUScreenDraw(screen_), EFI_SUCCESS);
  EXPECT_EQ(BltRects(), (std::vector<std::vector<uint64_t>>{{0, 0, 1024, 768}}));
  EXPECT_EQ(Pixel(510, 384), 0x00FF00u);
  DUView *huge = Solid(DURectMake(0, 0, 2000, 10), DUColor(0, 0, 0, 0), false);
  EXPECT_EQ(DUScreenSetBackgroundView(screen_, huge), EFI_INVALID_PARAMETER);
  DUViewDestroy(huge);
}

TEST_F(ScreenTest, SwappingImagesNeedsTheSameSize) {
  DUView *view = Solid(DURectMake(0, 0, 2, 2), DUColor(0, 0, 0, 0));
  DUPixel other[4] = {}, wrong[6] = {};
  DUPixel *old = view->pixels;
  EXPECT_EQ(DUViewSwapImageWithImage(view, wrong, {3, 2}, 9), 1u);
  EXPECT_EQ(DUViewSwapImageWithImage(view, nullptr, {2, 2}, 9), 1u);
  EXPECT_EQ(DUViewSwapImageWithImage(nullptr, other, {2, 2}, 9), 1u);
  EXPECT_EQ(ConsoleCount("View swap only works for images with same dimension"), 1);
  EXPECT_EQ(ConsoleCount("buffer is NULL, impossible to swap buffer"), 1);
  EXPECT_EQ(ConsoleCount("view is NULL, impossible to swap buffer"), 1);
  EXPECT_EQ(DUViewSwapImageWithImage(view, other, {2, 2}, 9), 0u);
  EXPECT_EQ(view->imageKey, 9u);
  EXPECT_TRUE(view->dirty);
  EXPECT_EQ(DUViewSwapImageWithImage(view, old, {2, 2}, 1), 0u);  // back, so the view frees its own
}

TEST(ScreenWithoutDisplay, NeedsInitialisation) {
  simfw::Reset();
  BootGlobals saved = gBoot;
  FirmwareServices saved_firmware = gFirmware;
  ASSERT_EQ(EfiInitializeDriverLib(nullptr, simfw::SystemTable()), EFI_SUCCESS);
  DUShutdown();
  DUScreen *screen = nullptr;
  EXPECT_EQ(DUScreenCreate(&screen, DUColor(0, 0, 0, 0)), EFI_NOT_READY);
  ASSERT_EQ(DUInitialize(), EFI_SUCCESS);
  EXPECT_EQ(DUScreenCreate(&screen, DUColor(0, 0, 0, 0)), EFI_NOT_READY);  // no display to size it
  DUShutdown();
  gBoot = saved;
  gFirmware = saved_firmware;
}

}  // namespace
