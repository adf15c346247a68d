// The display's graphics output protocol: modes, block transfers, and the PNG snapshot.
#include "sim/frame_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/simfw.h"

namespace {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

// Takes 0xRRGGBB and stores it in the pixel's order of blue, green, red, reserved, so 0xFF0000
// sets Red alone.
Pixel Rgb(uint32_t rgb) { return {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 0}; }

class FrameBufferTest : public testing::Test {
 protected:
  void SetUp() override {
    simfw::Reset();
    std::string error;
    display_ = SimFrameBufferCreate(1024, 768, &error);
    ASSERT_TRUE(display_) << error;
    gop_ = &display_->Gop.Protocol;
  }
  // The argument order follows the protocol. A delta of zero means the buffer's rows are exactly w
  // pixels wide; a rectangle inside a wider buffer has to pass the row length in bytes.
  EFI_STATUS Blt(Pixel *buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w,
                 UINTN h, UINTN delta = 0) {
    return gop_->Blt(gop_, buffer, op, sx, sy, dx, dy, w, h, delta);
  }
  // Gives the pixel as 0xRRGGBB, the form Rgb takes, so a test can compare it with the number it
  // drew.
  uint32_t At(uint32_t x, uint32_t y) { return SimFrameBufferPixel(*display_, x, y); }
  std::unique_ptr<SimFrameBuffer> display_;
  // Points into display_, so it dangles once display_ is reset.
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop_ = nullptr;
};

TEST_F(FrameBufferTest, ModesAndTheFrameBufferTheyDescribe) {
  // A reference, not a copy: the checks after SetMode read the updated mode through it.
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &mode = *gop_->Mode;
  EXPECT_EQ(mode.MaxMode, 4u);
  EXPECT_EQ(mode.Mode, 0u);
  EXPECT_EQ(mode.Info->HorizontalResolution, 1024u);
  EXPECT_EQ(mode.Info->PixelFormat, PixelBlueGreenRedReserved8BitPerColor);
  EXPECT_EQ(mode.FrameBufferSize, 1024u * 768 * 4);
  EXPECT_TRUE(simfw::InArena(mode.FrameBufferBase, mode.FrameBufferSize));
  // Adds the capacity rather than the current mode's size, so the bound also holds for larger
  // modes set later.
  EXPECT_LT(mode.FrameBufferBase + display_->Capacity, 1ull << 32);  // the kernel's fields are 32-bit

  for (uint32_t n = 0; n < 4; n++) {
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    ASSERT_EQ(gop_->QueryMode(gop_, n, &size, &info), EFI_SUCCESS);
    EXPECT_EQ(size, sizeof *info);
    EXPECT_EQ(info->HorizontalResolution, kSimDisplayModes[n].Width);
    EXPECT_EQ(info->VerticalResolution, kSimDisplayModes[n].Height);
    // Rows may carry padding, so code that steps through the frame buffer must use the scan line
    // and not the width.
    EXPECT_GE(info->PixelsPerScanLine, info->HorizontalResolution);
    // QueryMode hands over a pool allocation that the caller has to free.
    simfw::BootServices()->FreePool(info);
  }
  UINTN size;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;
  // Valid modes are 0 to 3, so 4 is the first index refused.
  EXPECT_EQ(gop_->QueryMode(gop_, 4, &size, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gop_->QueryMode(gop_, 0, nullptr, &info), EFI_INVALID_PARAMETER);

  // A mode change moves to the new size and leaves a black screen.
  Pixel white = Rgb(0xFFFFFF);
  // Paints the screen white first; otherwise the black pixel checked after SetMode could simply be
  // the starting state.
  ASSERT_EQ(Blt(&white, EfiBltVideoFill, 0, 0, 0, 0, 1024, 768), EFI_SUCCESS);
  ASSERT_EQ(gop_->SetMode(gop_, 3), EFI_SUCCESS);
  EXPECT_EQ(mode.Info->HorizontalResolution, 2880u);
  // Computed from the scan line, since padding counts towards the size. Widening the first factor
  // makes the whole product a size_t.
  EXPECT_EQ(mode.FrameBufferSize, size_t{mode.Info->PixelsPerScanLine} * 1800 * 4);
  EXPECT_LE(mode.FrameBufferSize, display_->Capacity);
  EXPECT_EQ(At(0, 0), 0u);
  EXPECT_EQ(gop_->SetMode(gop_, 4), EFI_UNSUPPORTED);
  // A refused mode change leaves the current mode as it was.
  EXPECT_EQ(mode.Mode, 3u);

  // A display size that is not among the modes is added and started in.
  std::string error;
  auto odd = SimFrameBufferCreate(800, 600, &error);
  ASSERT_TRUE(odd) << error;
  // The four standard modes plus the added one make five, and the new one takes the last index, 4.
  EXPECT_EQ(odd->Mode.MaxMode, 5u);
  EXPECT_EQ(odd->Mode.Mode, 4u);
  EXPECT_EQ(odd->Info.PixelsPerScanLine, 800u);
  EXPECT_FALSE(SimFrameBufferCreate(0, 600, &error));
}

TEST_F(FrameBufferTest, BltOperations) {
  Pixel red = Rgb(0xFF0000);
  ASSERT_EQ(Blt(&red, EfiBltVideoFill, 0, 0, 10, 20, 4, 3), EFI_SUCCESS);
  // The rectangle covers x 10 to 13 and y 20 to 22. The first two checks are opposite corners
  // inside it, the next two lie one pixel beyond its right and bottom edges.
  EXPECT_EQ(At(10, 20), 0xFF0000u);
  EXPECT_EQ(At(13, 22), 0xFF0000u);
  EXPECT_EQ(At(14, 22), 0u);
  EXPECT_EQ(At(13, 23), 0u);

  // A sub-rectangle of a wider buffer (Delta) to the screen, and back into another buffer position.
  std::vector<Pixel> source(8 * 5);
  for (size_t i = 0; i < source.size(); i++) source[i] = Rgb(static_cast<uint32_t>(0x010203 * i));
  // Takes three columns and two rows from column 2, row 1 of a buffer 8 pixels wide. The first
  // pixel is source[10] and the last is source[20]; ignoring Delta would read the second row from
  // the wrong place.
  ASSERT_EQ(Blt(source.data(), EfiBltBufferToVideo, 2, 1, 100, 200, 3, 2, 8 * sizeof(Pixel)), EFI_SUCCESS);
  EXPECT_EQ(At(100, 200), 0x010203u * (1 * 8 + 2));
  EXPECT_EQ(At(102, 201), 0x010203u * (2 * 8 + 4));
  std::vector<Pixel> back(4 * 4);
  // Here the source coordinates are on the screen and the destination is in the buffer, 4 pixels
  // wide. source[10] comes back at back[5] and source[20] at back[11], while back[0] keeps its
  // initial zero.
  ASSERT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, 100, 200, 1, 1, 3, 2, 4 * sizeof(Pixel)), EFI_SUCCESS);
  EXPECT_EQ(back[1 * 4 + 1].Blue, source[1 * 8 + 2].Blue);
  EXPECT_EQ(back[2 * 4 + 3].Red, source[2 * 8 + 4].Red);
  EXPECT_EQ(back[0].Red, 0);

  // Overlapping screen-to-screen copy, one pixel down and right: the rectangle moves intact.
  ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, 100, 200, 101, 201, 3, 2), EFI_SUCCESS);
  EXPECT_EQ(At(101, 201), 0x010203u * (1 * 8 + 2));
  // A plain copy from the top left would overwrite (102, 201) with its neighbour before reading
  // it, and this pixel would show the wrong value.
  EXPECT_EQ(At(103, 202), 0x010203u * (2 * 8 + 4));

  struct Row {
    EFI_GRAPHICS_OUTPUT_BLT_OPERATION op;
    UINTN sx, sy, dx, dy, w, h;
  } bad[] = {
      {EfiBltVideoFill, 0, 0, 1021, 0, 4, 1},         // past the right edge
      {EfiBltVideoFill, 0, 0, 0, 768, 1, 1},          // below the screen
      {EfiBltVideoToBltBuffer, 0, 767, 0, 0, 1, 2},   // source past the bottom
      {EfiBltVideoToVideo, 0, 0, ~UINTN{0}, 0, 2, 2},  // wrapping coordinates
      {EfiBltVideoFill, 0, 0, 0, 0, 0, 5},            // nothing to draw
      {EfiGraphicsOutputBltOperationMax, 0, 0, 0, 0, 1, 1},
  };
  // The buffer passed is valid, so it can't be the reason for a refusal. In the wrapping row the
  // largest UINTN plus a width of 2 comes to 1, which a check on the plain sum would accept.
  for (const Row &r : bad)
    EXPECT_EQ(Blt(&red, r.op, r.sx, r.sy, r.dx, r.dy, r.w, r.h), EFI_INVALID_PARAMETER) << r.op << " " << r.dx;
  EXPECT_EQ(Blt(nullptr, EfiBltVideoFill, 0, 0, 0, 0, 1, 1), EFI_INVALID_PARAMETER);
}

TEST_F(FrameBufferTest, SnapshotIsThePictureOnScreen) {
  // The three channels of the blue differ, so a picture with red and blue swapped would fail the
  // comparison.
  Pixel blue = Rgb(0x2040C0), green = Rgb(0x00FF00);
  ASSERT_EQ(Blt(&blue, EfiBltVideoFill, 0, 0, 0, 0, 1024, 768), EFI_SUCCESS);
  // Covers x 500 to 523 and y 300 to 309, so the script finds green at (523, 309) and the
  // background at (524, 309).
  ASSERT_EQ(Blt(&green, EfiBltVideoFill, 0, 0, 500, 300, 24, 10), EFI_SUCCESS);
  const std::string png = testing::TempDir() + "frame_buffer_test_" + std::to_string(::getpid()) + ".png";
  std::string error;
  ASSERT_TRUE(SaveFrameBufferPng(png, &error)) << error;
  // An independent decoder judges the file. The test needs /usr/bin/python3 with PIL; if either is
  // absent, the command exits non-zero and the test fails.
  const std::string check = "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + png +
                            "').convert('RGB'); assert im.size == (1024, 768), im.size; "
                            "assert im.getpixel((0, 0)) == (0x20, 0x40, 0xC0), im.getpixel((0, 0)); "
                            "assert im.getpixel((523, 309)) == (0, 255, 0); assert im.getpixel((524, 309)) == (0x20, 0x40, 0xC0)\"";
  EXPECT_EQ(std::system(check.c_str()), 0);
  std::remove(png.c_str());
  // SaveFrameBufferPng takes no display argument, so destroying the display must also withdraw it
  // from whatever the function consults.
  display_.reset();
  EXPECT_FALSE(SaveFrameBufferPng(png, &error));  // no display any more
}

TEST_F(FrameBufferTest, InstalledWithTheDisplayPath) {
  ASSERT_EQ(SimFrameBufferInstall(simfw::BootServices(), display_.get()), EFI_SUCCESS);
  void *found = nullptr;
  ASSERT_EQ(simfw::BootServices()->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &found), EFI_SUCCESS);
  // The same pointer must come back, which shows that the display's own interface was installed
  // and not a copy.
  EXPECT_EQ(found, gop_);
  const std::vector<uint8_t> expected = {
      0x02, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,  // Acpi(PNP0A03,0)
      0x01, 0x01, 6,  0, 0x00, 0x02,                          // Pci(0x2,0x0)
      0x02, 0x03, 8,  0, 0x00, 0x04, 0x01, 0x80,              // AcpiAdr(0x80010400)
      0x7F, 0xFF, 4,  0};
  EXPECT_EQ(display_->DevicePath, expected);
}

}  // namespace
