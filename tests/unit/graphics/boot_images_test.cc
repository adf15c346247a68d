// The built-in image table and its decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/boot_globals.h"
#include "graphics/boot_images.h"
#include "graphics/display_scale.h"
#include "lib/tracked_memory.h"
#include "unit/boot/volume_test_support.h"

namespace {

// Checks the way from an image name to pixels ready for the screen. BootImageName adds the theme
// and density suffixes, DecodeBootImage looks the name up and unpacks it, and BlendOverBackground
// mixes the result with the background colour. Broken and tiny images are built with Fixture and
// go straight to DecodeBootImageEntry, past the table. Decoded pixels are tracked allocations that
// the caller has to free.
class BootImages : public BootVolumeTest {
 protected:
  void TearDown() override {
    // Density is a global setting and would otherwise change the names in later tests.
    SetDoubleDensity(false);
    BootVolumeTest::TearDown();
  }
};

// An LZSS stream of literals only: a flag byte of ones before every eight bytes.
std::vector<uint8_t> LzssLiterals(const std::vector<uint8_t> &bytes) {
  std::vector<uint8_t> out;
  // The last group may be short, yet its flag byte is still all ones: nine bytes become FF, eight
  // bytes, FF and one byte, eleven in all.
  for (size_t i = 0; i < bytes.size(); i += 8) {
    out.push_back(0xFF);
    for (size_t k = i; k < bytes.size() && k < i + 8; k++) out.push_back(bytes[k]);
  }
  return out;
}

// The image points into the vectors beside it. A copied Fixture would still point into the
// source's vectors, so build it in place, as the case table below does.
struct Fixture {
  std::vector<uint8_t> data, alpha, clut;
  BootImage image{};
  Fixture(uint16_t w, uint16_t h, const std::vector<uint8_t> &plane, const std::vector<uint8_t> &palette,
          const std::vector<uint8_t> *alpha_plane = nullptr)
      : data(LzssLiterals(plane)), clut(palette) {
    // The entry is linked to no other, so it never becomes part of the built-in table.
    image = {nullptr, "Fixture", w, h, kBootImageLZSS, data.data(), data.size(), nullptr, 0, clut.data(), clut.size()};
    if (alpha_plane) {
      alpha = LzssLiterals(*alpha_plane);
      image.Alpha = alpha.data();
      image.AlphaSize = alpha.size();
    }
  }
};

TEST_F(BootImages, EveryBuiltInImageDecodesAtItsListedSize) {
  struct Row {
    const char *base;
    uint16_t w, h, w2, h2;
    uint8_t compression;
  };
  const Row rows[] = {
      {"OrvelLogo", 84, 103, 168, 206, kBootImageLZVN},     {"OrvelLogoBlack", 84, 103, 168, 206, kBootImageLZVN},
      {"CircleSlash", 100, 100, 200, 200, kBootImageLZSS},  {"CircleSlashBlack", 80, 80, 160, 160, kBootImageLZSS},
      {"Quillboot", 32, 576, 64, 1152, kBootImageLZVN},     {"QuillbootBlack", 32, 576, 64, 1152, kBootImageLZVN},
      {"PanicDialog", 460, 285, 920, 570, kBootImageLZVN},  {"PanicDialogBlack", 460, 285, 920, 570, kBootImageLZVN},
  };
  size_t listed = 0;
  // Following the links must reach as many entries as the table has; a broken link would hide the
  // rest from a walk like this.
  for (const BootImage *i = &gBootImageTable[0]; i; i = i->Next) listed++;
  EXPECT_EQ(listed, kBootImageCount);
  for (const Row &row : rows) {
    for (bool twice : {false, true}) {
      const std::string name = std::string(row.base) + (twice ? "2X" : "");
      SCOPED_TRACE(name);
      const BootImage *image = FindBootImage(name.c_str());
      ASSERT_TRUE(image);
      EXPECT_EQ(image->Compression, row.compression);
      EXPECT_EQ(image->Alpha, nullptr);
      UINT8 *pixels = nullptr;
      UINTN w = 0, h = 0;
      ASSERT_EQ(DecodeBootImage(name.c_str(), &pixels, &w, &h), EFI_SUCCESS);
      EXPECT_EQ(w, twice ? row.w2 : row.w);
      EXPECT_EQ(h, twice ? row.h2 : row.h);
      // No alpha plane: every pixel opaque.
      bool opaque = true;
      for (UINTN p = 0; p < w * h; p++) opaque &= pixels[p * 4 + 3] == 255;
      EXPECT_TRUE(opaque);
      FreeTrackedPool(pixels);
    }
  }
  UINT8 *pixels = nullptr;
  UINTN w = 0, h = 0;
  EXPECT_EQ(DecodeBootImage("OrvelLogo2x", &pixels, &w, &h), EFI_NOT_FOUND);  // names are exact
}

TEST_F(BootImages, PixelsComeFromThePaletteInBltOrderWithTheAlphaPlane) {
  const std::vector<uint8_t> alpha = {255, 0, 128, 7};
  Fixture f(2, 2, {0, 1, 1, 0}, {0x10, 0x20, 0x30, 0xA0, 0xB0, 0xC0}, &alpha);
  UINT8 *pixels = nullptr;
  UINTN w = 0, h = 0;
  ASSERT_EQ(DecodeBootImageEntry(&f.image, &pixels, &w, &h), EFI_SUCCESS);
  // The palette holds red, green, blue and the output blue, green, red, so index 0 becomes 30 20
  // 10. Alpha is stored beside the colour without scaling it: the second pixel has alpha 0 but
  // keeps C0 B0 A0.
  const std::vector<uint8_t> expected = {0x30, 0x20, 0x10, 255, 0xC0, 0xB0, 0xA0, 0, 0xC0, 0xB0, 0xA0, 128, 0x30, 0x20, 0x10, 7};
  EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 16), expected);
  FreeTrackedPool(pixels);
}

TEST_F(BootImages, BrokenImagesAreRefused) {
  const std::vector<uint8_t> palette = {1, 2, 3, 4, 5, 6};  // two entries
  const std::vector<uint8_t> short_alpha = {255, 255, 255};
  struct Case {
    const char *what;
    Fixture fixture;
    uint8_t compression = kBootImageLZSS;
  } cases[] = {
      {"index plane one byte short", Fixture(2, 2, {0, 1, 1}, palette)},
      {"index equal to the palette's entry count", Fixture(2, 2, {0, 1, 2, 0}, palette)},
      {"a palette of less than one whole entry", Fixture(1, 1, {0}, {1, 2})},
      {"alpha plane one byte short", Fixture(2, 2, {0, 1, 1, 0}, palette, &short_alpha)},
      {"unknown compression", Fixture(2, 2, {0, 1, 1, 0}, palette), 2},
      {"LZVN stream that is really LZSS", Fixture(2, 2, {0, 1, 1, 0}, palette), kBootImageLZVN},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.fixture.image.Compression = c.compression;
    // A non-null start value shows that a failed decode clears the pointer itself.
    UINT8 *pixels = reinterpret_cast<UINT8 *>(1);
    UINTN w = 0, h = 0;
    EXPECT_EQ(DecodeBootImageEntry(&c.fixture.image, &pixels, &w, &h), EFI_LOAD_ERROR);
    EXPECT_EQ(pixels, nullptr);
  }
  TrackedMemoryCounts counts{};
  GetTrackedMemoryCounts(&counts);
  // The refused images are never freed here, so a buffer left over from a half-finished decode
  // would be counted.
  EXPECT_EQ(counts.Pools, 0u) << "a refused image leaves nothing allocated";
}

TEST_F(BootImages, NamesFollowThemeAndDensityInThatOrder) {
  CHAR8 name[32];
  struct {
    bool black, twice;
    const char *expected;
  } rows[] = {{false, false, "CircleSlash"}, {true, false, "CircleSlashBlack"}, {false, true, "CircleSlash2X"},
              {true, true, "CircleSlashBlack2X"}};
  for (const auto &row : rows) {
    // The flags are assigned whole, so a dark row does not carry over into the next light one.
    gBoot.BootFlags = row.black ? kBootBlackBackground : 0;
    SetDoubleDensity(row.twice);
    ASSERT_TRUE(BootImageName("CircleSlash", name, sizeof name));
    EXPECT_STREQ(name, row.expected);
  }
  // The last row left both settings on, so the full name needs 18 characters and a terminator.
  // Twelve bytes hold just the bare name, which must not be accepted in its place.
  EXPECT_FALSE(BootImageName("CircleSlash", name, 12)) << "no room for the suffixes";
}

TEST_F(BootImages, BlendingComposesOverTheBackground) {
  gBoot.BackgroundColor = {0x40, 0x80, 0xC0, 0};
  UINT8 pixels[] = {200, 100, 50, 255, 200, 100, 50, 0, 200, 100, 50, 128};
  BlendOverBackground(pixels, 3);
  // Each channel is (pixel * alpha + background * (255 - alpha)) >> 8. Shifting by 8 divides by
  // 256, not 255, so even an opaque 200 becomes 51000 >> 8 = 199 and a bare background 0x40
  // becomes 0x3F. At alpha 128 the first channel is (25600 + 8128) >> 8 = 131. The result is
  // always marked opaque.
  const UINT8 expected[] = {199, 99, 49, 255, 0x3F, 0x7F, 0xBF, 255, (200 * 128 + 0x40 * 127) >> 8,
                            (100 * 128 + 0x80 * 127) >> 8, (50 * 128 + 0xC0 * 127) >> 8, 255};
  EXPECT_EQ(std::vector<UINT8>(pixels, pixels + 12), std::vector<UINT8>(expected, expected + 12));
}

}  // namespace
