// The PNG writer is checked against independent decoders: Python's zlib for the stream, Pillow for the file.
#include "sim/png_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// Writes the writer's streams and pictures to files and has /usr/bin/python3 decode them, so these
// tests need Python with Pillow at that path. The scripts answer through their exit status, and
// the picture test also reads back the raw pixels that Pillow saved. The checksum functions are
// tested directly against known values. File names carry the process id, so test processes running
// side by side do not overwrite each other's files.
std::string TempPath(const std::string &name) {
  return testing::TempDir() + "png_writer_test_" + std::to_string(::getpid()) + "_" + name;
}

// The result is the raw status of system(), not the plain exit code, so callers compare it only
// with 0.
int Shell(const std::string &command) { return std::system(command.c_str()); }

std::vector<uint8_t> ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, which the caller's size check catches.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string &path, const std::vector<uint8_t> &bytes) {
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // Python opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

TEST(PngWriter, ChecksumsMatchKnownValues) {
  const std::string text = "123456789";
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text.data());
  EXPECT_EQ(PngCrc32(p, text.size()), 0xCBF43926u);
  EXPECT_EQ(PngAdler32(p, text.size()), 0x091E01DEu);
  // Continuing a checksum over a split buffer gives the same value.
  EXPECT_EQ(PngCrc32(p + 4, 5, PngCrc32(p, 4)), 0xCBF43926u);
  // Adler-32 over more than one modulo run.
  std::vector<uint8_t> ff(100000, 0xFF);
  // Adler-32 sums in 32 bits can take 5552 bytes before they must be reduced. Both pieces, 7000
  // and 93000 bytes, are longer than that.
  EXPECT_EQ(PngAdler32(ff.data(), ff.size()), PngAdler32(ff.data() + 7000, ff.size() - 7000, PngAdler32(ff.data(), 7000)));
}

// Random bytes defeat matching, runs exercise long overlapping matches, the tail is shorter than a match.
TEST(PngWriter, ZlibStreamsInflateWithPythonZlib) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data;
  for (int i = 0; i < 70000; i++) data.push_back(static_cast<uint8_t>(rng()));
  data.insert(data.end(), 100000, 0x42);
  for (int i = 0; i < 50000; i++) data.push_back(static_cast<uint8_t>("abcabd"[i % 6]));
  data.push_back(1);
  data.push_back(2);
  const std::string expected = TempPath("expected.bin");
  WriteAll(expected, data);
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "fixed Huffman" : "stored");
    std::vector<uint8_t> stream = ZlibCompress(data.data(), data.size(), compress);
    // Random bytes cost about 8.44 bits each in the fixed code, so 70000 of them take some 73800
    // bytes. The limit leaves about 6000 for the 150002 bytes after them, which only works if
    // matches are found.
    if (compress) EXPECT_LT(stream.size(), 80000u);
    const std::string z = TempPath("stream.z");
    WriteAll(z, stream);
    // zlib.decompress also checks the Adler-32 trailer and raises an error on a bad stream, which
    // gives a non-zero status too.
    EXPECT_EQ(Shell("/usr/bin/python3 -c \"import sys, zlib; sys.exit(0 if zlib.decompress(open('" + z +
                  "','rb').read()) == open('" + expected + "','rb').read() else 1)\""),
              0);
  }
  // An empty input is still a valid stream.
  std::vector<uint8_t> empty = ZlibCompress(nullptr, 0, true);
  const std::string z = TempPath("empty.z");
  WriteAll(z, empty);
  // The exit code is the decoded length, so 0 means the stream was valid and empty.
  EXPECT_EQ(Shell("/usr/bin/python3 -c \"import sys, zlib; sys.exit(len(zlib.decompress(open('" + z + "','rb').read())))\""), 0);
}

TEST(PngWriter, PillowReadsBackTheSamePixels) {
  // Stride wider than the picture: the padding pixels must not appear in the file.
  const uint32_t width = 37, height = 23, stride = 40;
  // Columns 37 to 39 of each row keep this filler, which would shift later pixels if the writer
  // ignored the stride.
  std::vector<uint32_t> pixels(stride * height, 0xDEADBEEF);
  // Ten flat rows, then gradients. Red reaches 36 * 7 = 252 and green 22 * 11 = 242, so neither
  // spills into the next byte; blue can reach 290 and is masked.
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++)
      pixels[y * stride + x] = (y < 10) ? 0x00336699 : ((x * 7) << 16 | (y * 11) << 8 | ((x + y) * 5 & 0xFF));
  const std::string png = TempPath("picture.png"), rgb = TempPath("picture.rgb");
  std::string error;
  ASSERT_TRUE(WritePngBgrx(png, pixels.data(), width, height, stride, &error)) << error;
  ASSERT_EQ(Shell("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + png +
                "'); assert im.size == (37, 23) and im.mode == 'RGB', im; open('" + rgb +
                "','wb').write(im.tobytes())\""),
            0);
  std::vector<uint8_t> decoded = ReadAll(rgb);
  ASSERT_EQ(decoded.size(), width * height * 3);
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++) {
      uint32_t p = pixels[y * stride + x];
      const uint8_t *d = &decoded[(y * width + x) * 3];
      // Pillow gives red first, so the three bytes are joined into the low 24 bits of the source
      // word.
      ASSERT_EQ((d[0] << 16) | (d[1] << 8) | d[2], static_cast<int>(p & 0xFFFFFF)) << x << "," << y;
    }
  // A picture without width and a path that cannot be opened must both be reported as false.
  EXPECT_FALSE(WritePngBgrx(TempPath("none.png"), pixels.data(), 0, 1, 1, &error));
  EXPECT_FALSE(WritePngBgrx("/nonexistent-dir/x.png", pixels.data(), width, height, stride, &error));
}

}  // namespace
