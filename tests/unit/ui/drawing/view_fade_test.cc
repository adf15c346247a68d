// Timed view fades on the virtual clock: frame counts, the curve's ends, the shared 34 ms timer and the
// completion callback.
#include <vector>

#include "ui/drawing/view_fade.h"
#include "unit/ui/ui_machine.h"

namespace {

std::vector<int> gSteps;
int gCompleted = 0;
VOID Recorded(DUView *, UINT8 t) { gSteps.push_back(t); }
VOID Completed(DUView *, VOID *) { gCompleted++; }

class ViewFadeTest : public UiMachine {
 protected:
  void SetUp() override {
    UiMachine::SetUp();
    gSteps.clear();
    gCompleted = 0;
    ASSERT_EQ(DUScreenCreate(&screen_, DUColor(0, 0, 0, 0)), EFI_SUCCESS);
  }
  void TearDown() override {
    DUScreenDestroy(screen_);
    UiMachine::TearDown();
  }
  DUView *Add() {
    DUView *v = nullptr;
    EXPECT_EQ(DUViewCreate(&v, DURectMake(10, 10, 20, 20)), EFI_SUCCESS);
    EXPECT_EQ(DUScreenAddView(screen_, v), EFI_SUCCESS);
    v->transparencyChanged = Recorded;
    return v;
  }
  DUScreen *screen_ = nullptr;
};

TEST_F(ViewFadeTest, AFadeOf200MsTakesFiveFramesOf34MsAlongTheCurve) {
  DUView *v = Add();
  for (UINT32 curve : {kDUFadeCurveEaseOut, kDUFadeCurveEaseInOut}) {
    SCOPED_TRACE(curve);
    gSteps.clear();
    gCompleted = 0;
    DUViewSetTransparency(v, 0);
    gSteps.clear();
    ASSERT_EQ(DUViewAnimateTransparency(v, 255, curve, 200), EFI_SUCCESS);
    ASSERT_EQ(DUViewSetAnimationCompletion(v, Completed, nullptr), EFI_SUCCESS);
    EXPECT_NE(screen_->timer, nullptr);
    Advance((5 * 34 - 1) * 1000);
    EXPECT_EQ(gSteps.size(), 4u);
    EXPECT_EQ(gCompleted, 0);
    Advance((100) * 1000);
    ASSERT_EQ(gSteps.size(), 5u);  // and no more: the timer is gone with the last fade
    EXPECT_EQ(gSteps.back(), 255);
    EXPECT_EQ(gCompleted, 1);
    EXPECT_EQ(screen_->timer, nullptr);
    for (size_t i = 1; i < gSteps.size(); i++) EXPECT_GT(gSteps[i], gSteps[i - 1]);
    // The ease-out curve is past the middle after two frames of five; the ease-in-out one is not.
    if (curve == kDUFadeCurveEaseOut) EXPECT_GT(gSteps[1], 128);
    else EXPECT_LT(gSteps[1], 128);
  }
}

// Forty fades that end on the same tick: every completion runs (a fixed array of 32 dropped the rest).
TEST_F(ViewFadeTest, EveryCompletionOfOneTickRuns) {
  for (int i = 0; i < 40; i++) {
    DUView *v = Add();
    ASSERT_EQ(DUViewAnimateTransparency(v, 255, kDUFadeCurveEaseOut, 68), EFI_SUCCESS);
    ASSERT_EQ(DUViewSetAnimationCompletion(v, Completed, nullptr), EFI_SUCCESS);
  }
  Advance(3 * 34 * 1000);
  EXPECT_EQ(gCompleted, 40);
  EXPECT_EQ(screen_->timer, nullptr);
}

TEST_F(ViewFadeTest, ViewsShareOneTimerAndShortOrInterruptedFadesEndAtOnce) {
  DUView *a = Add();
  DUView *b = Add();
  ASSERT_EQ(DUViewAnimateTransparency(a, 255, kDUFadeCurveEaseOut, 340), EFI_SUCCESS);
  EFI_EVENT timer = screen_->timer;
  ASSERT_EQ(DUViewAnimateTransparency(b, 255, kDUFadeCurveEaseOut, 102), EFI_SUCCESS);
  EXPECT_EQ(screen_->timer, timer);
  Advance((3 * 34 + 5) * 1000);
  EXPECT_FALSE(DUViewIsFading(b));
  EXPECT_EQ(b->transparency, 255);
  EXPECT_TRUE(DUViewIsFading(a));
  // Setting the transparency directly ends the fade with the caller's value.
  EXPECT_EQ(DUViewSetTransparency(a, 40), EFI_SUCCESS);
  EXPECT_FALSE(DUViewIsFading(a));
  EXPECT_EQ(a->transparency, 40);
  EXPECT_EQ(screen_->timer, nullptr);

  // Shorter than a frame: the target at once, with the callback.
  ASSERT_EQ(DUViewAnimateTransparency(a, 0, kDUFadeCurveEaseOut, 20), EFI_SUCCESS);
  EXPECT_EQ(a->transparency, 0);
  EXPECT_EQ(screen_->timer, nullptr);
  EXPECT_EQ(DUViewSetAnimationCompletion(a, Completed, nullptr), EFI_NOT_FOUND);

  // A fading view that is removed takes its fade along.
  ASSERT_EQ(DUViewAnimateTransparency(b, 0, kDUFadeCurveEaseInOut, 1000), EFI_SUCCESS);
  ASSERT_EQ(DUScreenRemoveView(screen_, b), EFI_SUCCESS);
  EXPECT_EQ(screen_->timer, nullptr);

  EXPECT_EQ(DUViewAnimateTransparency(a, 0, 3, 200), EFI_INVALID_PARAMETER);
  DUView *loose = nullptr;
  ASSERT_EQ(DUViewCreate(&loose, DURectMake(0, 0, 4, 4)), EFI_SUCCESS);
  EXPECT_EQ(DUViewAnimateTransparency(loose, 0, kDUFadeCurveEaseOut, 200), EFI_NOT_READY);
  DUViewDestroy(loose);
}

TEST_F(ViewFadeTest, SineTableInterpolates) {
  EXPECT_EQ(DUFixedSin(900), 0x10000);
  EXPECT_EQ(DUFixedSin(-900), -0x10000);
  EXPECT_EQ(DUFixedSin(3600 + 300), 0x8000);
  Fixed between = DUFixedSin(305);
  EXPECT_GT(between, DUFixedSin(300));
  EXPECT_LT(between, DUFixedSin(310));
  EXPECT_EQ(DUFadeCurveValue(kDUFadeCurveEaseInOut, 0, 5), 0);
  EXPECT_EQ(DUFadeCurveValue(kDUFadeCurveEaseInOut, 5, 5), kFixedOne);
}

}  // namespace
