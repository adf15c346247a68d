// Hibernation preview pictures: exact decoding with and without ramps, the blurred grey picture, and the
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "graphics/preview_image.h"
#include "unit/boot/volume_test_support.h"

namespace {

struct Run {
  uint32_t length;
  bool repeat;
  std::vector<uint32_t> pixels;  // one for a repeat run
};

// A preview of `images` pictures, each a list of rows of runs, with a colour table.
struct PreviewBuilder {
  uint32_t width, height;
  std::vector<std::vector<std::vector<Run>>> images;
  uint8_t red[256], green[256], blue[256];
  PreviewBuilder(uint32_t w, uint32_t h) : width(w), height(h) {
    for (int i = 0; i < 256; i++) red[i] = green[i] = blue[i] = uint8_t(i);
  }
  static void Put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
  }
  std::vector<uint8_t> Build(uint32_t depth = 4) const {
    std::vector<uint8_t> out;
    Put32(out, uint32_t(images.size()));
    Put32(out, width);
    Put32(out, height);
    Put32(out, depth);
    out.resize(kPreviewRowOffsets, 0);
    const size_t table = out.size();
    out.resize(table + 4 * images.size() * height + kPreviewColourTableSize);
    std::copy(red, red + 256, out.begin() + table + 4 * images.size() * height);
    std::copy(green, green + 256, out.begin() + table + 4 * images.size() * height + 256);
    std::copy(blue, blue + 256, out.begin() + table + 4 * images.size() * height + 512);
    for (size_t i = 0; i < images.size(); i++)
      for (uint32_t r = 0; r < height; r++) {
        const uint32_t at = uint32_t(out.size());
        for (int k = 0; k < 4; k++) out[table + 4 * (i * height + r) + k] = uint8_t(at >> (8 * k));
        for (const Run &run : images[i][r]) {
          Put32(out, run.length | (run.repeat ? 0xFF000000u : 0));
          for (uint32_t p : run.pixels) Put32(out, p);
        }
      }
    return out;
  }
  // Every picture uniform: one repeat run per row.
  void Uniform(size_t count, uint32_t pixel) {
    images.assign(count, std::vector<std::vector<Run>>(height, {{width, true, {pixel}}}));
  }
};

class PreviewImage : public BootVolumeTest {};

TEST_F(PreviewImage, RepeatAndLiteralRunsDecodeExactly) {
  PreviewBuilder b(5, 1);
  b.images = {{{{3, true, {0xAA112233}}, {2, false, {0x00445566, 0x00778899}}}}};
  const auto data = b.Build();
  std::vector<uint32_t> out(8, 0xDEADBEEF);
  std::vector<uint16_t> ramps(kPreviewRampBytes / 2);
  ASSERT_TRUE(DecodePreviewImage(data.data(), data.size(), 0, reinterpret_cast<UINT8 *>(out.data()), 5, 1, 4, 32, true,
                                 false, ramps.data()));
  // With ramps the pixels are stored as they are, top byte included; the group of four is padded.
  EXPECT_EQ(out, (std::vector<uint32_t>{0xAA112233, 0xAA112233, 0xAA112233, 0x00445566, 0x00778899, 0, 0, 0}));
  EXPECT_EQ(ramps[0], 0);
  EXPECT_EQ(ramps[1023], 255 * 257);
  EXPECT_EQ(ramps[512], (512 * 255 / 1023) * 257);
}

TEST_F(PreviewImage, FourPixelsFillExactlyOneGroup) {
  PreviewBuilder b(4, 2);
  b.Uniform(1, 0x00102030);
  const auto data = b.Build();
  std::vector<uint32_t> out(12, 0xCCCCCCCC);  // two rows of a 16-byte stride and a guard
  ASSERT_TRUE(DecodePreviewExact(data.data(), data.size(), 0, 4, 2, 1, reinterpret_cast<UINT8 *>(out.data()), nullptr));
  for (int i = 0; i < 8; i++) EXPECT_EQ(out[i], 0x00102030u) << i;
  for (int i = 8; i < 12; i++) EXPECT_EQ(out[i], 0xCCCCCCCCu) << "past the rows " << i;
}

TEST_F(PreviewImage, WithoutRampsTheColourTableIsApplied) {
  PreviewBuilder b(1, 1);
  for (int i = 0; i < 256; i++) {
    b.red[i] = uint8_t(255 - i);
    b.green[i] = uint8_t(i / 2);
    b.blue[i] = uint8_t(i ^ 0x0F);
  }
  b.Uniform(2, 0);
  b.images[1] = {{{1, false, {0x7F102030}}}};
  const auto data = b.Build();
  uint32_t out[4] = {};
  ASSERT_TRUE(DecodePreviewImage(data.data(), data.size(), 1, reinterpret_cast<UINT8 *>(out), 1, 1, 4, 16, true, true,
                                 nullptr));
  EXPECT_EQ(out[0], uint32_t(255 - 0x10) << 16 | uint32_t(0x20 / 2) << 8 | (0x30 ^ 0x0F)) << "top byte cleared";
}

TEST_F(PreviewImage, UniformPictureBlursToGreyWithDarkerTopAndLeftEdges) {
  const uint32_t w = 8, h = 6, pixel = 0x00C08040;  // T 0, R 0xC0, B 0x40
  PreviewBuilder b(w, h);
  b.Uniform(1, pixel);
  const auto data = b.Build();
  const uint32_t row_bytes = w * 4 + 6;  // rounded down to a multiple of 4 for the stride
  std::vector<uint8_t> out(row_bytes * h + 4, 0xEE);
  ASSERT_TRUE(DecodePreviewImage(data.data(), data.size(), 0, out.data(), w, h, 4, row_bytes, false, false, nullptr));

  const uint32_t g = ((((0xC0 * 46871 + 0x40 * 4732) >> 16) * 19661) + 0x670000) >> 16;
  const uint32_t edge[3] = {11, 15, 16};  // weights reaching a column or row 0, 1 and 2+ cells from the edge
  const uint32_t stride = row_bytes & ~3u;
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      const uint32_t weight = edge[std::min(x, 2u)] * edge[std::min(y, 2u)];
      const uint32_t grey = (weight * g + 128) >> 8;
      uint32_t got;
      memcpy(&got, &out[y * stride + x * 4], 4);
      ASSERT_EQ(got, grey | grey << 8 | grey << 16) << x << "," << y;
    }
  EXPECT_EQ(out[(h - 1) * stride + w * 4], 0xEE) << "nothing written past a row";
}

TEST_F(PreviewImage, MismatchesAndMalformedRowsDecodeNothing) {
  PreviewBuilder b(4, 2);
  b.Uniform(2, 0x00FFFFFF);
  const auto good = b.Build();
  std::vector<uint32_t> out(16, 0x12345678);
  auto decode = [&](const std::vector<uint8_t> &data, uint32_t index, uint32_t w, uint32_t h, uint32_t bpp,
                    UINTN row_bytes, bool exact) {
    return DecodePreviewImage(data.data(), data.size(), index, reinterpret_cast<UINT8 *>(out.data()), w, h, bpp,
                              row_bytes, exact, false, nullptr);
  };
  EXPECT_TRUE(decode(good, 1, 4, 2, 4, 16, true));
  std::fill(out.begin(), out.end(), 0x12345678);
  EXPECT_FALSE(decode(good, 2, 4, 2, 4, 16, true)) << "index equal to the image count";
  EXPECT_FALSE(decode(good, 0, 8, 2, 4, 32, true)) << "another width than the screen";
  EXPECT_FALSE(decode(good, 0, 4, 3, 4, 16, false)) << "another height than the screen";
  EXPECT_FALSE(decode(good, 0, 4, 2, 2, 16, true)) << "a 16-bit destination";
  EXPECT_FALSE(decode(b.Build(2), 0, 4, 2, 4, 16, false)) << "a preview of depth 2";
  EXPECT_FALSE(decode(good, 0, 4, 2, 4, 24, true)) << "exact rows not a multiple of 16 bytes";
  EXPECT_FALSE(decode(good, 0, 4, 2, 4, 12, false)) << "rows shorter than the picture";
  EXPECT_FALSE(decode(std::vector<uint8_t>(good.begin(), good.begin() + 100), 0, 4, 2, 4, 16, true))
      << "colour table cut off";

  PreviewBuilder long_run(4, 1);
  long_run.images = {{{{5, true, {1}}}}};
  EXPECT_FALSE(decode(long_run.Build(), 0, 4, 1, 4, 16, true)) << "a run past the row's end";
  PreviewBuilder short_row(4, 1);
  short_row.images = {{{{3, false, {1, 2, 3}}}}};
  auto truncated = short_row.Build();
  EXPECT_FALSE(decode(truncated, 0, 4, 1, 4, 16, false)) << "a row that stops inside the data";
  truncated.resize(truncated.size() - 4);
  EXPECT_FALSE(decode(truncated, 0, 4, 1, 4, 16, true)) << "a literal run cut off";
  PreviewBuilder zero(4, 1);
  zero.images = {{{{0, true, {1}}, {4, true, {1}}}}};
  EXPECT_FALSE(decode(zero.Build(), 0, 4, 1, 4, 16, true)) << "a run of length 0";
  for (uint32_t v : out) EXPECT_EQ(v, 0x12345678u);
}

// Headers whose 32-bit fields multiply or round past their width. Each preview's row offsets point at real runs,
// so a check that wrapped would let the decode go on writing rows; nothing may be written at all.
TEST_F(PreviewImage, SizesThatWrapAreRefusedBeforeAnyRow) {
  auto put32 = [](std::vector<uint8_t> &out, size_t at, uint32_t v) {
    if (out.size() < at + 4) out.resize(at + 4, 0);
    for (int i = 0; i < 4; i++) out[at + i] = uint8_t(v >> (8 * i));
  };
  struct Row {
    const char *what;
    uint32_t count, width, height;
    uint32_t run;  // the repeat run every row offset points at
  } rows[] = {
      // 4 x 2^31 x 2^31 is 2^64: the row-offset table would seem empty and the colour table at its start.
      {"image count times height", 0x80000000u, 1, 0x80000000u, 1},
      // (2^32 - 2 + 3) / 4 in 32 bits is 0: any stride would seem wide enough.
      {"width rounded up to groups of four", 1, 0xFFFFFFFEu, 1, 4096},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> data;
    put32(data, 0, row.count);
    put32(data, 4, row.width);
    put32(data, 8, row.height);
    put32(data, 12, 4);
    const uint32_t runs = uint32_t(kPreviewRowOffsets + 4 + kPreviewColourTableSize);
    for (size_t at = kPreviewRowOffsets; at < runs; at += 4) put32(data, at, runs);
    put32(data, runs, 0xFF000000u | row.run);
    put32(data, runs + 4, 0x00ABCDEF);
    std::vector<uint32_t> out(64 * 1024, 0x5A5A5A5A);
    EXPECT_FALSE(DecodePreviewExact(data.data(), data.size(), 0, row.width, row.height, 1,
                                    reinterpret_cast<UINT8 *>(out.data()), nullptr));
    EXPECT_FALSE(DecodePreviewImage(data.data(), data.size(), 0, reinterpret_cast<UINT8 *>(out.data()), row.width,
                                    row.height, 4, 16, true, false, nullptr));
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x5A5A5A5Au), ptrdiff_t(out.size())) << "a row was written";
  }
}

}  // namespace
