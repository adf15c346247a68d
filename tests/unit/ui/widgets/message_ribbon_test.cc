// The message ribbon: the band's place from the text metrics, and the band built once from its caps and tile
// over the tiled background.
#include <gtest/gtest.h>

#include "ui/widgets/message_ribbon.h"
#include "unit/ui/ui_machine.h"

namespace {

// No screen is made here: the tests compare pixels read straight from the view's own buffer.
class MessageRibbon : public UiMachine {
 protected:
  bool WithDisplay() override { return false; }
  // The view goes before the base class takes the machine down. The layout test makes no view, so
  // view_ may still be null here.
  void TearDown() override {
    if (view_) DUViewDestroy(view_);
    UiMachine::TearDown();
  }
  static DUPixel Opaque(UINT8 r, UINT8 g, UINT8 b) { return DUColor(r, g, b, 0); }
  // Pixels are stored row by row, so in the 20-wide view (10, 3) is index 3 * 20 + 10 = 70.
  DUPixel At(INT32 x, INT32 y) const { return view_->pixels[y * view_->imageSize.width + x]; }
  static bool Same(DUPixel a, DUPixel b) { return a.red == b.red && a.green == b.green && a.blue == b.blue; }

  DUView *view_ = nullptr;
};

// The expected height is the text height rounded up, at least cap plus margin, at most the view.
// One line of 15.5 gives 16, and (41 - 16) / 2 rounds down to a top of 12, leaving 13 rows below.
// In the second row 20 + 4 beats the 8 of text.
TEST_F(MessageRibbon, TheBandIsCentredOnTheTextBlock) {
  struct Row {
    const char *what;
    Fixed lineHeight;
    UINT32 lines;
    INT32 capHeight, margin, viewHeight;
    INT32 top, height;
  } rows[] = {
      {"two lines of 16", FixedFromInt(16), 2, 10, 4, 40, 4, 32},
      {"the cap and its margin are the least", FixedFromInt(8), 1, 20, 4, 40, 8, 24},
      {"a partial row counts, the odd row goes below", FixedRatio(31, 2), 1, 0, 0, 41, 12, 16},
      {"never taller than the view", FixedFromInt(30), 3, 0, 0, 50, 0, 50},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    UIMessageRibbon ribbon = {};
    ribbon.lineHeight = row.lineHeight;
    ribbon.lines = row.lines;
    ribbon.topMargin = row.margin;
    ribbon.images.leftCapSize = {.height = row.capHeight, .width = 6};
    DURect r = _RibbonLayout(&ribbon, {.height = row.viewHeight, .width = 200});
    EXPECT_EQ(r.y, row.top);
    EXPECT_EQ(r.height, row.height);
    EXPECT_EQ(r.width, 200);
  }
}

TEST_F(MessageRibbon, BandOfCapsAndTileOverTheTiledBackground) {
  const DUPixel bg = Opaque(10, 20, 30), colour = Opaque(200, 0, 0), tile = Opaque(0, 200, 0);
  const DUPixel left = Opaque(0, 0, 200), right = Opaque(200, 200, 0);
  std::vector<DUPixel> bgTile(20 * 2, bg), mid(4 * 8, tile), leftCap(3 * 8, left), rightCap(2 * 4, right);
  // DUSize holds the height first, so this lets the sizes below be written width first.
  auto wh = [](INT32 w, INT32 h) { return DUSize{.height = h, .width = w}; };
  UIRibbonImages images = {leftCap.data(), wh(3, 8), mid.data(), wh(4, 8), rightCap.data(), wh(2, 4), bgTile.data(), wh(20, 2)};
  // One line of 8 in a view 12 high puts the band on rows 2 to 9.
  ASSERT_EQ(UIMessageRibbonCreate(&view_, DURectMake(0, 0, 20, 12), &images, colour, FixedFromInt(8), 1, 0), 0u);
  ASSERT_EQ(RibbonDraw(view_), 0u);
  UIMessageRibbon *ribbon = UIMessageRibbonRecord(view_);
  ASSERT_NE(ribbon, nullptr);
  EXPECT_EQ(ribbon->layout.y, 2);
  EXPECT_TRUE(Same(At(10, 0), bg));   // above the band
  EXPECT_TRUE(Same(At(10, 11), bg));  // below it
  EXPECT_TRUE(Same(At(1, 5), left));
  EXPECT_TRUE(Same(At(10, 3), tile));
  EXPECT_TRUE(Same(At(19, 9), right));  // the right cap sits at the band's bottom right
  // The right cap is only 4 high and covers rows 6 to 9, so higher up in the same column the tile
  // shows.
  EXPECT_TRUE(Same(At(19, 3), tile));
  const DUPixel *band = ribbon->band;
  ASSERT_EQ(RibbonDraw(view_), 0u);
  EXPECT_EQ(ribbon->band, band);  // built once
  UIRibbonImages none = {};
  // Both calls must return 1: the first has nowhere to store the view, the second asks for a width
  // of zero.
  EXPECT_EQ(UIMessageRibbonCreate(nullptr, DURectMake(0, 0, 1, 1), &none, colour, 0, 0, 0), 1u);
  DUView *empty = nullptr;
  EXPECT_EQ(UIMessageRibbonCreate(&empty, DURectMake(0, 0, 0, 5), &none, colour, 0, 0, 0), 1u);
}

}  // namespace
