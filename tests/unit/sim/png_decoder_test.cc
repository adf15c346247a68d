// The companion's PNG decoder against libpng: every colour type and palette depth, the three kinds of deflate
// block, several data chunks, and refusals of what it does not read.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <vector>

#include "common/png_decoder.h"
#include "sim/png_writer.h"

namespace {

// Writes images through libpng's simplified interface or simfw's writer, then decodes each with
// both PngDecode and libpng and compares the pixels. The expected bytes are thus libpng's reading
// of the same file, not the source samples. This decoder works in memory the caller provides:
// Decode first asks PngReadSize for the dimensions, then sizes the output and the work area from
// them. The last test changes or cuts a good file and expects a plain false.
std::vector<uint8_t> Pattern(uint32_t w, uint32_t h, uint32_t channels) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * channels);
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>((i * 37) ^ (i >> 3) ^ (i / (w * channels + 1) * 11));
  return p;
}

// Runs libpng twice: with no buffer it only reports the size needed, then it writes into a vector
// of that size. The final resize keeps just the bytes that the second call reports.
std::vector<uint8_t> Write(png_image *image, const void *pixels, const void *colormap = nullptr) {
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(image, nullptr, &size, 0, pixels, 0, colormap));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(image, out.data(), &size, 0, pixels, 0, colormap));
  out.resize(size);
  return out;
}

// libpng's reading in the protocol's pixel form.
std::vector<uint8_t> Reference(const std::vector<uint8_t> &png) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  // Reading the header has filled in the file's own format; replacing it here asks libpng to
  // convert. It must happen before PNG_IMAGE_SIZE, which computes the buffer size from the format.
  image.format = PNG_FORMAT_BGRA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr));
  // libpng gives alpha, the decoder transparency, so every fourth byte is inverted: 255 (opaque)
  // becomes 0.
  for (size_t i = 3; i < out.size(); i += 4) out[i] = static_cast<uint8_t>(255 - out[i]);
  return out;
}

// False can come from the header or from the data. In the second case the vector has already been
// resized, so its content means nothing to the caller.
bool Decode(const std::vector<uint8_t> &png, std::vector<uint8_t> *out) {
  UINT32 w = 0, h = 0;
  if (!PngReadSize(png.data(), png.size(), &w, &h)) return false;
  out->assign(static_cast<size_t>(w) * h * 4, 0);
  std::vector<uint8_t> work(PngWorkSize(w, h));
  return PngDecode(png.data(), png.size(), out->data(), work.data(), work.size());
}

TEST(PngDecoder, MatchesLibpngForEveryColourType) {
  struct Case {
    const char *what;
    png_uint_32 format;
    uint32_t channels;
  } cases[] = {{"grey", PNG_FORMAT_GRAY, 1}, {"grey_alpha", PNG_FORMAT_GA, 2}, {"rgb", PNG_FORMAT_RGB, 3}, {"rgba", PNG_FORMAT_RGBA, 4}};
  for (const Case &c : cases) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = 37;
    image.height = 23;
    image.format = c.format;
    // The temporary from Pattern lives until the end of this statement, long enough for both of
    // Write's passes.
    std::vector<uint8_t> png = Write(&image, Pattern(37, 23, c.channels).data());
    std::vector<uint8_t> got;
    ASSERT_TRUE(Decode(png, &got)) << c.what;
    EXPECT_EQ(got, Reference(png)) << c.what;
  }
}

TEST(PngDecoder, PalettesOfEveryDepthWithTransparency) {
  // libpng picks 1, 2, 4 or 8 bits per index from the number of colours.
  for (uint32_t colours : {2u, 4u, 16u, 200u}) {
    std::vector<uint8_t> map(colours * 4);
    for (uint32_t i = 0; i < colours; i++) {
      map[4 * i] = static_cast<uint8_t>(i * 7);
      map[4 * i + 1] = static_cast<uint8_t>(255 - i);
      map[4 * i + 2] = static_cast<uint8_t>(i * 13);
      // Entries 0, 3, 6 and so on take their index as alpha, so entry 0 is fully transparent and
      // entry 3 nearly so; the others are opaque. Even the two-colour palette therefore has
      // transparency.
      map[4 * i + 3] = static_cast<uint8_t>(i % 3 ? 255 : i);
    }
    std::vector<uint8_t> indexes(19 * 11);
    // 5 shares no factor with 2, 4 or 16, so those palettes are used in full. With 200 colours
    // only the 40 multiples of 5 occur.
    for (size_t i = 0; i < indexes.size(); i++) indexes[i] = static_cast<uint8_t>((i * 5) % colours);
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    // 19 pixels do not fill the last byte at 1, 2 or 4 bits: at 1 bit a row is 3 bytes with 5 bits
    // unused.
    image.width = 19;
    image.height = 11;
    image.format = PNG_FORMAT_RGBA_COLORMAP;
    image.colormap_entries = colours;
    std::vector<uint8_t> png = Write(&image, indexes.data(), map.data());
    std::vector<uint8_t> got;
    ASSERT_TRUE(Decode(png, &got)) << colours;
    EXPECT_EQ(got, Reference(png)) << colours;
  }
}

TEST(PngDecoder, StoredFixedAndSplitStreams) {
  std::vector<uint32_t> pixels(300 * 7);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint32_t>(i * 2654435761u) & 0xFFFFFF;
  for (bool compress : {false, true}) {
    std::vector<uint8_t> png = EncodePngBgrx(pixels.data(), 300, 7, 300, compress);
    std::vector<uint8_t> got;
    ASSERT_TRUE(Decode(png, &got)) << compress;
    EXPECT_EQ(got, Reference(png)) << compress;
  }
  // The same stream cut into two data chunks (their CRCs are not checked by either decoder's use here).
  std::vector<uint8_t> png = EncodePngBgrx(pixels.data(), 300, 7, 300, true);
  // Walks chunk by chunk from the end of the signature: 4 bytes of length, 4 of type, the data and
  // 4 of CRC, hence 12 plus the length read.
  size_t idat = 8;
  while (memcmp(&png[idat + 4], "IDAT", 4) != 0) idat += 12 + (png[idat] << 24 | png[idat + 1] << 16 | png[idat + 2] << 8 | png[idat + 3]);
  uint32_t length = png[idat] << 24 | png[idat + 1] << 16 | png[idat + 2] << 8 | png[idat + 3];
  uint32_t first = length / 2, second = length - first;
  std::vector<uint8_t> split(png.begin(), png.begin() + idat);
  // Writes one complete IDAT chunk, with the length and CRC high byte first and the CRC running
  // over type and data.
  auto chunk = [&split](const uint8_t *body, uint32_t n) {
    uint8_t head[8] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 'I', 'D', 'A', 'T'};
    split.insert(split.end(), head, head + 8);
    split.insert(split.end(), body, body + n);
    uint32_t crc = PngCrc32(head + 4, 4);
    crc = PngCrc32(body, n, crc);
    uint8_t tail[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    split.insert(split.end(), tail, tail + 4);
  };
  chunk(&png[idat + 8], first);
  chunk(&png[idat + 8 + first], second);
  // Copying resumes after the old chunk's data and CRC, so the remaining chunks follow the two new
  // ones.
  split.insert(split.end(), png.begin() + idat + 12 + length, png.end());
  std::vector<uint8_t> got;
  ASSERT_TRUE(Decode(split, &got));
  EXPECT_EQ(got, Reference(png));
}

TEST(PngDecoder, RefusesWhatItDoesNotRead) {
  std::vector<uint32_t> pixels(16 * 16, 0x336699);
  std::vector<uint8_t> png = EncodePngBgrx(pixels.data(), 16, 16, 16, true);
  std::vector<uint8_t> got;
  // The unchanged file must decode first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(Decode(png, &got));

  std::vector<uint8_t> bad = png;
  // IHDR data starts at offset 16, after the signature and the chunk's length and type. Its byte
  // 12 is the interlace method, and byte 8, at offset 24, the bit depth.
  bad[28] = 1;  // interlaced
  EXPECT_FALSE(Decode(bad, &got));
  bad = png;
  bad[24] = 16;  // 16 bits per channel
  EXPECT_FALSE(Decode(bad, &got));
  bad = png;
  bad[0] = 0;  // no signature
  EXPECT_FALSE(Decode(bad, &got));
  // Cut anywhere inside the data: refused, never read past.
  for (size_t cut = 33; cut < png.size() - 12; cut += 3) {
    // Cuts begin at 33, where IHDR ends (8 + 8 + 13 + 4), and stop short of the 12-byte IEND, so
    // the header is always whole and something before IEND is always missing.
    std::vector<uint8_t> part(png.begin(), png.begin() + cut);
    std::vector<uint8_t> exact(part);
    EXPECT_FALSE(Decode(exact, &got)) << cut;
  }
  // Garbage in the compressed stream.
  bad = png;
  // With IDAT straight after IHDR, 33 + 8 bytes of chunk head + 2 of zlib header make 43. The last
  // 16 bytes, the data chunk's CRC and IEND, are kept.
  for (size_t i = 43; i < bad.size() - 16; i++) bad[i] ^= 0x5A;
  EXPECT_FALSE(Decode(bad, &got));
}

}  // namespace
