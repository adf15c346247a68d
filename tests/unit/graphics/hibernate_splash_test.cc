// The hibernation preview on the boot screen: an exact picture on a frame buffer whose rows are not a multiple
// of 16 bytes goes through temporary pages, and a picture of another size is scaled with the drawing utilities'
// scaler.
#include <vector>

#include "graphics/hibernate_splash.h"
#include "ui/drawing/image_scaler.h"
#include "unit/graphics/graphics_test_support.h"
#include "unit/hibernate/sleep_image_writer.h"

namespace {

class HibernateSplashTest : public GraphicsTest {};

TEST_F(HibernateSplashTest, AnExactPreviewReachesAFrameBufferWithOddRowLengths) {
  UseDisplay(1026, 768);
  // Rows packed without padding: 4104 bytes, not a multiple of 16.
  display_->Info.PixelsPerScanLine = 1026;
  display_->Mode.FrameBufferSize = 1026 * 768 * 4;
  const uint32_t colour = 0x00C08040;
  const sleep_image::Bytes preview = sleep_image::UniformPreview(1026, 768, colour, 0);
  ASSERT_TRUE(SplashPreview(preview.data(), preview.size(), 0, true, true));
  for (uint32_t x : {0u, 513u, 1025u})
    for (uint32_t y : {0u, 400u, 767u}) EXPECT_EQ(SimFrameBufferPixel(*display_, x, y), colour) << x << "," << y;
}

TEST_F(HibernateSplashTest, APreviewOfAnotherSizeIsScaledWithTheScaler) {
  UseDisplay(1024, 768);
  const uint32_t black = 0x000000, white = 0xFFFFFF;
  const sleep_image::Bytes preview = sleep_image::StripedPreview(512, 384, black, white);
  ASSERT_TRUE(SplashPreview(preview.data(), preview.size(), 0, true, true));
  std::vector<DUPixel> source(512 * 384), expected(1024 * 768);
  for (size_t i = 0; i < source.size(); i++) source[i] = i % 2 ? DUColor(255, 255, 255, 0) : DUColor(0, 0, 0, 0);
  ASSERT_EQ(DUScaleImage(expected.data(), source.data(), {384, 512}, {768, 1024}), EFI_SUCCESS);
  int greys = 0;
  for (uint32_t x = 100; x < 140; x++) {
    const DUPixel &e = expected[300 * 1024 + x];
    EXPECT_EQ(SimFrameBufferPixel(*display_, x, 300), static_cast<uint32_t>(e.red << 16 | e.green << 8 | e.blue)) << x;
    greys += e.red != 0 && e.red != 255;
  }
  EXPECT_GT(greys, 0);  // the filter blends the stripes; nearest pixels would not
}

}  // namespace
