// The image scaler against Pillow on the same pictures (its bicubic is Catmull-Rom; box and bilinear are our
// box and triangle), and the choices the automatic method makes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ui/drawing/image_scaler.h"
#include "unit/ui/ui_machine.h"

namespace {

// A smooth opaque picture: gradients and a slow wave. Hard edges would measure how the two sample a pixel's
// footprint (we integrate over the overlap, Pillow samples the centre) rather than the filters.
std::vector<DUPixel> Picture(int w, int h) {
  std::vector<DUPixel> p(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      DUPixel &q = p[static_cast<size_t>(y) * w + x];
      q.red = static_cast<UINT8>(x * 255 / (w - 1));
      q.green = static_cast<UINT8>(y * 255 / (h - 1));
      q.blue = static_cast<UINT8>(128 + 100 * std::sin(x / 4.0) * std::cos(y / 5.0));
      q.transparency = 0;
    }
  return p;
}

std::vector<DUPixel> PillowResize(const std::vector<DUPixel> &src, DUSize s, DUSize d, const char *filter) {
  // Named by the process, so that two builds' runs at once (host and host-asan, two clones) keep their own files.
  std::string stem = ::testing::TempDir() + "/scaler_" + std::to_string(getpid());
  std::string in = stem + "_in.rgb", out = stem + "_out.rgb";
  {
    std::ofstream f(in, std::ios::binary);
    for (const DUPixel &p : src) f << char(p.red) << char(p.green) << char(p.blue);
  }
  // Tests run from the tree's root.
  std::string cmd = "/usr/bin/python3 tests/unit/ui/drawing/pillow_resize.py " + in + " " + std::to_string(s.width) + " " +
                    std::to_string(s.height) + " " + out + " " + std::to_string(d.width) + " " + std::to_string(d.height) +
                    " " + filter;
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(out, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::vector<DUPixel> pixels;
  for (size_t i = 0; i + 2 < bytes.size(); i += 3)
    pixels.push_back({UINT8(bytes[i + 2]), UINT8(bytes[i + 1]), UINT8(bytes[i]), 0});
  return pixels;
}

class ScalerTest : public UiMachine {
 protected:
  bool WithDisplay() override { return false; }
};

TEST_F(ScalerTest, MatchesPillowWithinASmallTolerance) {
  struct Row {
    UINT32 method;
    const char *filter;
    DUSize s, d;
    int worst;
    double mean;
  } rows[] = {
      {kDUScaleCatmullRom, "bicubic", {23, 37}, {50, 80}, 4, 0.6},
      {kDUScaleCatmullRom, "bicubic", {40, 60}, {17, 25}, 4, 0.6},
      {kDUScaleBox, "box", {40, 60}, {10, 15}, 1, 0.5},
      // At a fractional ratio a box edge cuts a source pixel: we weight the part it covers, Pillow all or none.
      {kDUScaleBox, "box", {40, 60}, {13, 22}, 10, 2.0},
      {kDUScaleTriangle, "bilinear", {23, 37}, {46, 74}, 4, 0.6},
      {kDUScaleTriangle, "bilinear", {40, 60}, {21, 29}, 4, 0.6},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.filter) + " " + std::to_string(row.d.width) + "x" + std::to_string(row.d.height));
    std::vector<DUPixel> src = Picture(row.s.width, row.s.height);
    std::vector<DUPixel> reference = PillowResize(src, row.s, row.d, row.filter);
    ASSERT_EQ(reference.size(), static_cast<size_t>(row.d.width) * row.d.height) << "Pillow did not run";
    std::vector<DUPixel> ours(reference.size());
    ASSERT_EQ(DUScaleImageWithMethod(ours.data(), src.data(), row.s, row.d, row.method), EFI_SUCCESS);
    int worst = 0;
    double total = 0;
    for (size_t i = 0; i < ours.size(); i++) {
      int diffs[3] = {ours[i].red - reference[i].red, ours[i].green - reference[i].green, ours[i].blue - reference[i].blue};
      for (int d : diffs) {
        worst = std::max(worst, std::abs(d));
        total += std::abs(d);
      }
      EXPECT_EQ(ours[i].transparency, 0);
    }
    EXPECT_LE(worst, row.worst);
    EXPECT_LE(total / (ours.size() * 3), row.mean);
  }
}

TEST_F(ScalerTest, AutomaticMethodEnlargesWithCatmullRomAndShrinksWithBox) {
  std::vector<DUPixel> small = Picture(100, 100), big = Picture(200, 200);
  std::vector<DUPixel> a(200 * 200), b(200 * 200), c(100 * 100), d(100 * 100);
  ASSERT_EQ(DUScaleImage(a.data(), small.data(), {100, 100}, {200, 200}), EFI_SUCCESS);
  ASSERT_EQ(DUScaleImageWithMethod(b.data(), small.data(), {100, 100}, {200, 200}, kDUScaleCatmullRom), EFI_SUCCESS);
  EXPECT_EQ(0, memcmp(a.data(), b.data(), a.size() * 4));
  ASSERT_EQ(DUScaleImage(c.data(), big.data(), {200, 200}, {100, 100}), EFI_SUCCESS);
  ASSERT_EQ(DUScaleImageWithMethod(d.data(), big.data(), {200, 200}, {100, 100}, kDUScaleBox), EFI_SUCCESS);
  EXPECT_EQ(0, memcmp(c.data(), d.data(), c.size() * 4));
  DUSetScaleMethod(42);
  EXPECT_EQ(DUGetScaleMethod(), kDUScaleAutomatic);
}

TEST_F(ScalerTest, NearestAndEveryFilterKeepAFlatColourFlat) {
  std::vector<DUPixel> flat(9 * 7, DUPixel{10, 120, 240, 0});
  for (UINT32 method = kDUScaleNearest; method <= kDUScaleMitchell; method++) {
    std::vector<DUPixel> out(20 * 5);
    ASSERT_EQ(DUScaleImageWithMethod(out.data(), flat.data(), {7, 9}, {5, 20}, method), EFI_SUCCESS) << method;
    for (const DUPixel &p : out) {
      EXPECT_EQ(p.blue, 10) << method;
      EXPECT_EQ(p.green, 120) << method;
      EXPECT_EQ(p.red, 240) << method;
      EXPECT_EQ(p.transparency, 0) << method;
    }
  }
  // Nearest takes (x * sw / dw, y * sh / dh).
  DUPixel src[4] = {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {4, 0, 0, 0}};
  DUPixel out[3 * 2];
  ASSERT_EQ(DUScaleImageWithMethod(out, src, {1, 4}, {2, 3}, kDUScaleNearest), EFI_SUCCESS);
  EXPECT_EQ(out[0].blue, 1);
  EXPECT_EQ(out[1].blue, 2);
  EXPECT_EQ(out[2].blue, 3);
  EXPECT_EQ(DUScaleImage(out, src, {0, 4}, {2, 3}), EFI_INVALID_PARAMETER);
}

TEST_F(ScalerTest, ColourIsWeightedByOpacity) {
  // A transparent red pixel beside an opaque blue one: no red bleeds into the blend.
  DUPixel src[2] = {{0, 0, 255, 255}, {255, 0, 0, 0}};
  DUPixel out[1];
  ASSERT_EQ(DUScaleImageWithMethod(out, src, {1, 2}, {1, 1}, kDUScaleBox), EFI_SUCCESS);
  EXPECT_EQ(out[0].red, 0);
  EXPECT_NEAR(out[0].blue, 128, 1);
  EXPECT_NEAR(out[0].transparency, 128, 1);
}

}  // namespace
