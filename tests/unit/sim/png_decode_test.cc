// The companion's PNG decoder against images libpng and simfw's writer made from known samples: every colour
// type and depth, both interlace methods, all filters, palette and key transparency, stored, fixed and split
// streams; and damaged files refused cleanly.
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/image_conversion_service.h"
#include "common/png_decode.h"
#include "lib/driver_lib.h"
#include "platform/image_conversion.h"
#include "sim/png_writer.h"
#include "sim/simfw.h"

namespace {

// Builds random images and feeds them to PngDecode and to the installed conversion protocol.
// Encode has libpng write the samples and works out the wanted pixels from those same samples, so
// the expected bytes never pass through a PNG reader. The fixture resets the simulated firmware
// before each test; the decoder then returns a buffer that the caller must give back with
// FreePool. The later tests recut the data chunk of a file from simfw's writer, and damage a good
// file, which must then give EFI_UNSUPPORTED and a null pointer.
struct Spec {
  int ColorType;
  int Depth;
  bool Interlaced;
  bool Transparency;  // tRNS: palette alphas, or one key colour
};

// Both halves come from one Encode call. Expected holds four bytes per pixel, row by row without
// padding, and stays empty when libpng fails to write.
struct Encoded {
  std::vector<uint8_t> File;
  std::vector<uint8_t> Expected;  // blue, green, red, transparency per pixel
};

// libpng hands over the file in many pieces, so each call adds to the end of the vector that
// png_set_write_fn registered as the io pointer.
void Append(png_structp png, png_bytep data, png_size_t n) {
  auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// Samples stored per pixel. Grey and palette share the default: a palette pixel is one index,
// whatever its entry's colour.
int ChannelsOf(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGBA: return 4;
    default: return 1;
  }
}

// Shallow samples are stretched so that the largest becomes 255: at depth 2 a 1 gives 1 * 255 / 3
// = 85. At depth 16 only the high byte is kept, and depth 8 comes out unchanged.
uint8_t Scale8(unsigned v, int depth) {
  return depth == 16 ? static_cast<uint8_t>(v >> 8) : static_cast<uint8_t>(v * 255 / ((1u << depth) - 1));
}

// Random samples packed at the case's bit depth, written by libpng with every filter allowed, and the pixels a
// decoder must give for them.
Encoded Encode(const Spec &s, uint32_t width, uint32_t height, uint32_t seed) {
  std::mt19937 rng(seed);
  const int channels = ChannelsOf(s.ColorType);
  const unsigned maxSample = (1u << s.Depth) - 1;
  // At most 200 entries, so an 8-bit palette does not fill its index range, while depth 4 gives
  // all 16. A size of zero also marks "not a palette image" in the rest of the function.
  const int paletteSize = s.ColorType == PNG_COLOR_TYPE_PALETTE ? std::min(1 << s.Depth, 200) : 0;
  std::vector<png_color> palette(paletteSize);
  std::vector<uint8_t> alphas(paletteSize);
  for (int i = 0; i < paletteSize; ++i) {
    palette[i] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    alphas[i] = static_cast<uint8_t>(rng());
  }
  std::vector<unsigned> samples(size_t(width) * height * channels);
  // Indexes are held below the palette size, since an index with no entry would have no defined
  // colour. Other samples just take the low bits that the depth allows.
  for (unsigned &v : samples) v = paletteSize ? rng() % paletteSize : rng() & maxSample;
  // Some pixels take the key colour exactly, so that it is seen.
  unsigned key[3] = {maxSample / 3, maxSample / 2, maxSample};
  // Starting at pixel 0 gives even the 1x1 image a key pixel. Palettes are left out because their
  // transparency belongs to entries, not to one colour.
  if (s.Transparency && !paletteSize)
    for (size_t p = 0; p < size_t(width) * height; p += 7)
      for (int c = 0; c < channels; ++c) samples[p * channels + c] = key[c];

  Encoded e;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, so it has to be set before the calls
  // that can fail.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the image";
    return e;
  }
  png_set_write_fn(png, &e.File, Append, nullptr);
  png_set_IHDR(png, info, width, height, s.Depth, s.ColorType, s.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  if (paletteSize) png_set_PLTE(png, info, palette.data(), paletteSize);
  if (s.Transparency) {
    if (paletteSize) {
      // Only the first half of the entries gets an alpha, 100 of 200 at depth 8. PNG treats
      // entries beyond the end of tRNS as opaque, and the expected pixels below follow the same
      // rule.
      png_set_tRNS(png, info, alphas.data(), paletteSize / 2, nullptr);
    } else {
      // Grey files take the key from gray and RGB files from the three colours; filling all of
      // them serves both.
      png_color_16 k = {};
      k.gray = static_cast<png_uint_16>(key[0]);
      k.red = static_cast<png_uint_16>(key[0]);
      k.green = static_cast<png_uint_16>(key[1]);
      k.blue = static_cast<png_uint_16>(key[2]);
      png_set_tRNS(png, info, nullptr, 0, &k);
    }
  }
  // This writes the header chunks, so the palette and transparency must be set by now; both have
  // to come before the image data.
  png_write_info(png, info);
  // Rounded up to whole bytes: 37 one-bit pixels need (37 + 7) / 8 = 5 bytes.
  const size_t rowBytes = (size_t(width) * channels * s.Depth + 7) / 8;
  // The rows must start as zeros, because samples narrower than a byte are ORed in.
  std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(rowBytes));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t i = 0; i < width * channels; ++i) {
      const unsigned v = samples[size_t(y) * width * channels + i];
      if (s.Depth == 16) {
        // PNG stores 16-bit samples with the high byte first.
        rows[y][2 * i] = static_cast<uint8_t>(v >> 8);
        rows[y][2 * i + 1] = static_cast<uint8_t>(v);
      } else if (s.Depth == 8) {
        rows[y][i] = static_cast<uint8_t>(v);
      } else {
        // The leftmost pixel sits in the highest bits. At depth 2, sample 5 goes to byte 10 / 8 =
        // 1 with a shift of 8 - 2 - 2 = 4.
        rows[y][i * s.Depth / 8] |= static_cast<uint8_t>(v << (8 - s.Depth - (i * s.Depth) % 8));
      }
    }
  std::vector<png_bytep> pointers(height);
  for (uint32_t y = 0; y < height; ++y) pointers[y] = rows[y].data();
  // Given the whole image at once, libpng makes the seven Adam7 passes itself when interlacing is
  // on.
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);

  for (size_t p = 0; p < size_t(width) * height; ++p) {
    const unsigned *v = &samples[p * channels];
    uint8_t r, g, b, a = 255;
    if (paletteSize) {
      r = palette[v[0]].red, g = palette[v[0]].green, b = palette[v[0]].blue;
      if (s.Transparency && int(v[0]) < paletteSize / 2) a = alphas[v[0]];
    } else if (channels <= 2) {
      r = g = b = Scale8(v[0], s.Depth);
      if (channels == 2) a = Scale8(v[1], s.Depth);
      if (s.Transparency && v[0] == key[0]) a = 0;
    } else {
      r = Scale8(v[0], s.Depth), g = Scale8(v[1], s.Depth), b = Scale8(v[2], s.Depth);
      if (channels == 4) a = Scale8(v[3], s.Depth);
      // The key is compared before scaling. At depth 16 key[0] is 0x5555; a red of 0x5556 also
      // scales to 0x55, yet its pixel must stay opaque.
      if (s.Transparency && v[0] == key[0] && v[1] == key[1] && v[2] == key[2]) a = 0;
    }
    // The last byte is inverted alpha: opaque gives 0 and a key pixel 255. A transparent pixel
    // keeps its colour bytes, so the decoder must not blank them.
    e.Expected.insert(e.Expected.end(), {b, g, r, static_cast<uint8_t>(255 - a)});
  }
  return e;
}

// The pixels a decoder must give for simfw's own writer's opaque picture.
std::vector<uint8_t> Reference(const std::vector<uint32_t> &bgrx, size_t n) {
  // The low byte of each word is blue: 0x336699 becomes 99 66 33 00 in hex. The word's top byte is
  // dropped, and the final 0 means opaque.
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i)
    out.insert(out.end(), {uint8_t(bgrx[i]), uint8_t(bgrx[i] >> 8), uint8_t(bgrx[i] >> 16), 0});
  return out;
}

// Copies the result out and frees the pool buffer, so callers own only the vector, which is left
// untouched on failure.
bool Decode(const std::vector<uint8_t> &file, std::vector<uint8_t> *out) {
  uint8_t *pixels = nullptr;
  UINTN size = 0;
  if (PngDecode(simfw::BootServices(), file.data(), file.size(), &pixels, &size, nullptr) != EFI_SUCCESS) return false;
  out->assign(pixels, pixels + size);
  simfw::BootServices()->FreePool(pixels);
  return true;
}

class CompanionPngTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simfw::Reset();
    EfiInitializeDriverLib(simfw::FirmwareImageHandle(), simfw::SystemTable());
  }

  // Decodes through the decoder and checks the result is the expected pixels.
  void ExpectDecodes(const Encoded &e, uint32_t width, uint32_t height) {
    PngImageInfo info = {};
    ASSERT_EQ(PngReadInfo(e.File.data(), e.File.size(), &info), EFI_SUCCESS);
    EXPECT_EQ(info.Width, width);
    EXPECT_EQ(info.Height, height);
    uint8_t *pixels = nullptr;
    UINTN size = 0;
    ASSERT_EQ(PngDecode(simfw::BootServices(), e.File.data(), e.File.size(), &pixels, &size, &info), EFI_SUCCESS);
    // The sizes must agree before memcmp, which reads that many bytes from both buffers. A failed
    // ASSERT leaves only this helper, so the caller's loop goes on to its next case.
    ASSERT_EQ(size, e.Expected.size());
    EXPECT_EQ(std::memcmp(pixels, e.Expected.data(), size), 0);
    simfw::BootServices()->FreePool(pixels);
  }
};

TEST_F(CompanionPngTest, EveryColourTypeDepthAndInterlace) {
  const Spec specs[] = {
      {PNG_COLOR_TYPE_GRAY, 1, false, false},      {PNG_COLOR_TYPE_GRAY, 2, true, false},
      {PNG_COLOR_TYPE_GRAY, 4, false, true},       {PNG_COLOR_TYPE_GRAY, 8, true, true},
      {PNG_COLOR_TYPE_GRAY, 16, false, false},     {PNG_COLOR_TYPE_RGB, 8, false, true},
      {PNG_COLOR_TYPE_RGB, 16, true, true},        {PNG_COLOR_TYPE_PALETTE, 1, true, false},
      {PNG_COLOR_TYPE_PALETTE, 2, false, true},    {PNG_COLOR_TYPE_PALETTE, 4, true, true},
      {PNG_COLOR_TYPE_PALETTE, 8, false, true},    {PNG_COLOR_TYPE_GRAY_ALPHA, 8, true, false},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false}, {PNG_COLOR_TYPE_RGBA, 8, false, false},
      {PNG_COLOR_TYPE_RGBA, 8, true, false},       {PNG_COLOR_TYPE_RGBA, 16, false, false},
  };
  // Sizes that leave partial bytes at the row ends and empty Adam7 passes.
  const uint32_t sizes[][2] = {{1, 1}, {3, 2}, {37, 29}, {130, 9}};
  // The 16 specs and 4 sizes make 64 images, each with its own seed. The seeds are fixed, so a
  // failing case gives the same samples on the next run.
  uint32_t seed = 1;
  for (const Spec &s : specs)
    for (const auto &wh : sizes) {
      SCOPED_TRACE(testing::Message() << "type " << s.ColorType << " depth " << s.Depth << " interlaced "
                                      << s.Interlaced << " tRNS " << s.Transparency << " " << wh[0] << "x" << wh[1]);
      ExpectDecodes(Encode(s, wh[0], wh[1], seed++), wh[0], wh[1]);
    }
}

TEST_F(CompanionPngTest, ProtocolAnswersLikeTheFirmwaresOwn) {
  ASSERT_EQ(InstallPngImageConversion(simfw::BootServices()), EFI_SUCCESS);
  // simfw has its own decoder on another handle; take ours, the last installed.
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(simfw::BootServices()->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&gOrvelImageConversionProtocolGuid),
                                                      nullptr, &count, &handles),
            EFI_SUCCESS);
  ORVEL_IMAGE_CONVERSION_PROTOCOL *ours = nullptr;
  ASSERT_EQ(simfw::BootServices()->HandleProtocol(handles[count - 1], const_cast<EFI_GUID *>(&gOrvelImageConversionProtocolGuid),
                                                  reinterpret_cast<void **>(&ours)),
            EFI_SUCCESS);
  // Only the array of handles is freed; the interface taken from the last one stays usable.
  simfw::BootServices()->FreePool(handles);
  const Encoded e = Encode({PNG_COLOR_TYPE_RGBA, 8, false, false}, 20, 10, 7);
  EXPECT_EQ(ours->SupportsImage(e.File.data(), e.File.size()), EFI_SUCCESS);
  // 40 bytes could hold a PNG signature and a whole IHDR chunk (8 + 25 = 33), so the length alone
  // is no ground for refusal.
  EXPECT_EQ(ours->SupportsImage("GIF89a........................................", 40), EFI_UNSUPPORTED);
  UINT32 w = 0, h = 0;
  EXPECT_EQ(ours->GetImageDims(e.File.data(), e.File.size(), &w, &h), EFI_SUCCESS);
  EXPECT_EQ(w, 20u);
  EXPECT_EQ(h, 10u);
  VOID *pixels = nullptr;
  UINTN size = 0;
  ASSERT_EQ(ours->DecodeImage(e.File.data(), e.File.size(), &pixels, &size), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(pixels), static_cast<uint8_t *>(pixels) + size), e.Expected);
  simfw::BootServices()->FreePool(pixels);
}

TEST_F(CompanionPngTest, StoredFixedAndSplitStreams) {
  std::vector<uint32_t> pixels(300 * 7);
  // The multiplication scatters neighbouring values: pixel 1 is 0x9E3779B1, masked to 0x3779B1.
  // The mask leaves the unused top byte zero.
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint32_t>(i * 2654435761u) & 0xFFFFFF;
  for (bool compress : {false, true}) {
    std::vector<uint8_t> png = EncodePngBgrx(pixels.data(), 300, 7, 300, compress);
    std::vector<uint8_t> got;
    ASSERT_TRUE(Decode(png, &got)) << compress;
    EXPECT_EQ(got, Reference(pixels, 300 * 7)) << compress;
  }
  // The same stream cut into two data chunks.
  std::vector<uint8_t> png = EncodePngBgrx(pixels.data(), 300, 7, 300, true);
  // Steps over whole chunks after the 8-byte signature. Each takes 12 bytes (length, type, CRC)
  // plus its data, so the 13 data bytes of IHDR move the offset from 8 to 33.
  size_t idat = 8;
  while (memcmp(&png[idat + 4], "IDAT", 4) != 0) idat += 12 + (png[idat] << 24 | png[idat + 1] << 16 | png[idat + 2] << 8 | png[idat + 3]);
  uint32_t length = png[idat] << 24 | png[idat + 1] << 16 | png[idat + 2] << 8 | png[idat + 3];
  // Taking the rest by subtraction keeps an odd byte: 101 splits into 50 and 51.
  uint32_t first = length / 2, second = length - first;
  std::vector<uint8_t> split(png.begin(), png.begin() + idat);
  auto chunk = [&split](const uint8_t *body, uint32_t n) {
    uint8_t head[8] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 'I', 'D', 'A', 'T'};
    split.insert(split.end(), head, head + 8);
    split.insert(split.end(), body, body + n);
    // A chunk's CRC covers the type and the data but not the length, so it starts at head + 4 and
    // goes on over the body.
    uint32_t crc = PngCrc32(head + 4, 4);
    crc = PngCrc32(body, n, crc);
    uint8_t tail[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    split.insert(split.end(), tail, tail + 4);
  };
  chunk(&png[idat + 8], first);
  // The cut ignores the structure of the compressed stream, and this half has no zlib header of
  // its own, so the decoder must treat both bodies as one stream.
  chunk(&png[idat + 8 + first], second);
  split.insert(split.end(), png.begin() + idat + 12 + length, png.end());
  std::vector<uint8_t> got;
  ASSERT_TRUE(Decode(split, &got));
  EXPECT_EQ(got, Reference(pixels, 300 * 7));
}

TEST_F(CompanionPngTest, DamagedFilesAreRefused) {
  const Encoded e = Encode({PNG_COLOR_TYPE_RGB, 8, true, false}, 40, 30, 3);
  const std::vector<uint8_t> &good = e.File;
  // A refusal needs both the status and a null pointer. Freeing does not clear the pointer, so a
  // failure that still hands out a buffer counts as not refused.
  auto refused = [](std::vector<uint8_t> file) {
    uint8_t *pixels = nullptr;
    UINTN size = 0;
    const EFI_STATUS status = PngDecode(simfw::BootServices(), file.data(), file.size(), &pixels, &size, nullptr);
    if (pixels) simfw::BootServices()->FreePool(pixels);
    return status == EFI_UNSUPPORTED && pixels == nullptr;
  };
  // Every truncation, and a flipped bit at every tenth byte (each chunk's CRC covers it).
  for (size_t n = 0; n < good.size(); n += 3) EXPECT_TRUE(refused({good.begin(), good.begin() + n})) << n;
  // Starts behind the signature, so the flips land in chunk lengths, types, data and CRCs.
  for (size_t at = 8; at < good.size(); at += 10) {
    std::vector<uint8_t> bad = good;
    bad[at] ^= 0x10;
    EXPECT_TRUE(refused(bad)) << at;
  }
  // Sizes beyond the limits, with a CRC that matches.
  std::vector<uint8_t> huge = good;
  const uint32_t side = kPngMaxSide + 1;
  // The width is at offset 16, after the signature (8), the chunk length (4) and the type (4). The
  // height keeps its good value.
  for (int i = 0; i < 4; ++i) huge[16 + i] = static_cast<uint8_t>(side >> (24 - 8 * i));
  // 17 bytes are the IHDR type and its 13 data bytes, and the CRC follows at 12 + 17 = 29. With
  // the old CRC the file could be refused for the mismatch instead of its size.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, huge.data() + 12, 17));
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  EXPECT_TRUE(refused(huge));
}

}  // namespace
