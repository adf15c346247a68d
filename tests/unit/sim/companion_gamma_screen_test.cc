// The companion's gamma screen, built for the host over simfw's graphics output: what the frame buffer shows
// through a table, what a caller reads back, and the identity costing nothing. That it works over OVMF's own
// graphics output is shown by the fde-login-gamma-fade scenario.
#include "companion/gamma_screen.cc"

#include <gtest/gtest.h>

#include <vector>

#include "sim/frame_buffer.h"
#include "sim/simfw.h"

namespace {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

Pixel Rgb(uint32_t rgb) { return {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 0}; }
uint32_t RgbOf(Pixel p) { return uint32_t(p.Red) << 16 | uint32_t(p.Green) << 8 | p.Blue; }

// 1024-entry tables: the default ramp (entry i = i * 64) and the ramp scaled by `scale`.
std::vector<UINT16> Ramp(double scale = 1.0) {
  std::vector<UINT16> table(1024);
  for (size_t i = 0; i < table.size(); i++) table[i] = UINT16(i * 64 * scale);
  return table;
}

class GammaScreenTest : public testing::Test {
 protected:
  void SetUp() override {
    simfw::Reset();
    std::string error;
    display_ = SimFrameBufferCreate(64, 32, &error);
    ASSERT_TRUE(display_) << error;
    ASSERT_EQ(SimFrameBufferInstall(simfw::BootServices(), display_.get()), EFI_SUCCESS);
    gop_ = &display_->Gop.Protocol;
    ASSERT_EQ(InstallGammaScreen(simfw::BootServices()), EFI_SUCCESS);
  }
  void TearDown() override { GammaScreenDetach(); }

  EFI_STATUS Blt(Pixel *buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w,
                 UINTN h, UINTN delta = 0) {
    return gop_->Blt(gop_, buffer, op, sx, sy, dx, dy, w, h, delta);
  }
  EFI_STATUS Fill(uint32_t rgb, UINTN x, UINTN y, UINTN w, UINTN h) {
    Pixel p = Rgb(rgb);
    return Blt(&p, EfiBltVideoFill, 0, 0, x, y, w, h);
  }
  // Red kept, green halved, blue a quarter.
  EFI_STATUS SetChannels() {
    red_ = Ramp(), green_ = Ramp(0.5), blue_ = Ramp(0.25);
    return GammaScreenSetTables(1024, red_.data(), green_.data(), blue_.data());
  }
  uint32_t Shown(uint32_t x, uint32_t y) { return SimFrameBufferPixel(*display_, x, y); }
  uint32_t ReadBack(UINTN x, UINTN y) {
    Pixel p = {};
    EXPECT_EQ(Blt(&p, EfiBltVideoToBltBuffer, x, y, 0, 0, 1, 1), EFI_SUCCESS);
    return RgbOf(p);
  }
  // A pixel written straight into the frame buffer, as the hibernation preview draws.
  void WriteDirect(uint32_t x, uint32_t y, uint32_t rgb) {
    auto *fb = reinterpret_cast<Pixel *>(gop_->Mode->FrameBufferBase);
    fb[y * gop_->Mode->Info->PixelsPerScanLine + x] = Rgb(rgb);
  }

  std::unique_ptr<SimFrameBuffer> display_;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop_ = nullptr;
  std::vector<UINT16> red_, green_, blue_;
};

TEST_F(GammaScreenTest, TheDefaultRampAndTheDisplaysOwnAreTheIdentityAndKeepNoShadow) {
  ASSERT_EQ(Fill(0x804020, 0, 0, 64, 32), EFI_SUCCESS);
  std::vector<UINT16> ramp = Ramp();
  ASSERT_EQ(GammaScreenSetTables(1024, ramp.data(), ramp.data(), ramp.data()), EFI_SUCCESS);
  EXPECT_TRUE(GammaScreenIsIdentity());
  EXPECT_EQ(gScreen.Shadow, nullptr);
  EXPECT_EQ(Shown(5, 5), 0x804020u);
  ASSERT_EQ(GammaScreenSetTables(0, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(GammaScreenIsIdentity());
  for (uint32_t v : {0x000000u, 0x010101u, 0x7F8081u, 0xFEFEFEu, 0xFFFFFFu}) {
    ASSERT_EQ(Fill(v, 1, 1, 1, 1), EFI_SUCCESS);
    EXPECT_EQ(Shown(1, 1), v);
  }
}

// Leaving the identity takes the screen as it is (a direct write included); every later transfer is shown
// through the table and reads back as drawn; back at the identity the picture is shown as drawn.
TEST_F(GammaScreenTest, ATableMapsTheScreenAndEveryTransferUntilTheIdentityComesBack) {
  ASSERT_EQ(Fill(0xC8C8C8, 0, 0, 64, 32), EFI_SUCCESS);
  WriteDirect(10, 10, 0x404040);
  ASSERT_EQ(SetChannels(), EFI_SUCCESS);
  EXPECT_FALSE(GammaScreenIsIdentity());
  EXPECT_EQ(Shown(0, 0), 0xC86432u);
  EXPECT_EQ(Shown(10, 10), 0x402010u);
  EXPECT_EQ(ReadBack(10, 10), 0x404040u);

  ASSERT_EQ(Fill(0xFFFFFF, 2, 3, 4, 2), EFI_SUCCESS);
  EXPECT_EQ(Shown(5, 4), 0xFF7F3Fu);
  EXPECT_EQ(ReadBack(5, 4), 0xFFFFFFu);
  Pixel picture[2][3] = {{Rgb(0x808080), Rgb(0x000000), Rgb(0x808080)}, {Rgb(0x404040), Rgb(0x404040), Rgb(0x404040)}};
  // The second column of a 3-wide buffer, Delta given.
  ASSERT_EQ(Blt(&picture[0][0], EfiBltBufferToVideo, 1, 0, 20, 20, 2, 2, sizeof picture[0]), EFI_SUCCESS);
  EXPECT_EQ(Shown(20, 20), 0x000000u);
  EXPECT_EQ(Shown(21, 20), 0x804020u);
  EXPECT_EQ(Shown(21, 21), 0x402010u);
  // Overlapping move, one row down: the rows must not smear.
  ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, 20, 20, 20, 21, 2, 2), EFI_SUCCESS);
  EXPECT_EQ(ReadBack(21, 21), 0x808080u);
  EXPECT_EQ(ReadBack(21, 22), 0x404040u);
  EXPECT_EQ(Shown(21, 22), 0x402010u);
  Pixel back[2][2] = {};
  ASSERT_EQ(Blt(&back[0][0], EfiBltVideoToBltBuffer, 20, 21, 0, 0, 2, 2), EFI_SUCCESS);
  EXPECT_EQ(RgbOf(back[0][0]), 0x000000u);
  EXPECT_EQ(RgbOf(back[1][1]), 0x404040u);

  // A fade step: the same picture, another table.
  std::vector<UINT16> black(1024, 0);
  ASSERT_EQ(GammaScreenSetTables(1024, black.data(), black.data(), black.data()), EFI_SUCCESS);
  EXPECT_EQ(Shown(5, 4), 0x000000u);
  EXPECT_EQ(ReadBack(5, 4), 0xFFFFFFu);

  ASSERT_EQ(GammaScreenSetTables(0, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(GammaScreenIsIdentity());
  EXPECT_EQ(gScreen.Shadow, nullptr);
  EXPECT_EQ(Shown(0, 0), 0xC8C8C8u);
  EXPECT_EQ(Shown(10, 10), 0x404040u);
  EXPECT_EQ(Shown(5, 4), 0xFFFFFFu);
  EXPECT_EQ(Shown(21, 22), 0x404040u);
}

TEST_F(GammaScreenTest, RefusedCallsLeaveTheScreenAsItWas) {
  ASSERT_EQ(SetChannels(), EFI_SUCCESS);
  ASSERT_EQ(Fill(0xFFFFFF, 0, 0, 64, 32), EFI_SUCCESS);
  Pixel p = Rgb(0x123456);
  struct Row {
    EFI_GRAPHICS_OUTPUT_BLT_OPERATION op;
    UINTN sx, sy, dx, dy, w, h;
    Pixel *buffer;
  } rows[] = {
      {EfiBltVideoFill, 0, 0, 60, 0, 5, 1, &p},           // past the right edge
      {EfiBltVideoFill, 0, 0, 0, 31, 1, 2, &p},           // past the bottom
      {EfiBltVideoFill, 0, 0, ~UINTN{0}, 0, 2, 2, &p},    // wrapping coordinates
      {EfiBltVideoFill, 0, 0, 0, 0, 0, 1, &p},            // nothing to draw
      {EfiBltVideoFill, 0, 0, 0, 0, 1, 1, nullptr},       // no pixel
      {EfiBltVideoToVideo, 63, 0, 0, 0, 2, 1, nullptr},   // source past the edge
      {EfiBltVideoToBltBuffer, 0, 32, 0, 0, 1, 1, &p},    // source below the screen
      {EfiGraphicsOutputBltOperationMax, 0, 0, 0, 0, 1, 1, &p},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.op << " " << r.dx << "," << r.dy << " " << r.w << "x" << r.h);
    EXPECT_EQ(Blt(r.buffer, r.op, r.sx, r.sy, r.dx, r.dy, r.w, r.h), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(Shown(63, 31), 0xFF7F3Fu);
  EXPECT_EQ(ReadBack(0, 0), 0xFFFFFFu);
  EXPECT_EQ(GammaScreenSetTables(1, red_.data(), green_.data(), blue_.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GammaScreenSetTables(1024, red_.data(), nullptr, blue_.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Shown(63, 31), 0xFF7F3Fu);
  GammaScreenDetach();
  EXPECT_EQ(GammaScreenSetTables(0, nullptr, nullptr, nullptr), EFI_NOT_READY);
  EXPECT_EQ(Shown(63, 31), 0xFF7F3Fu);  // the firmware's own Blt again, nothing redrawn
}

// A new mode clears the screen: under a table the shadow follows it to the new size, black.
TEST_F(GammaScreenTest, ANewModeUnderATableStartsBlackAtItsSize) {
  ASSERT_EQ(Fill(0xFFFFFF, 0, 0, 64, 32), EFI_SUCCESS);
  ASSERT_EQ(SetChannels(), EFI_SUCCESS);
  uint32_t mode = 0;
  for (; mode < gop_->Mode->MaxMode; mode++)
    if (kSimDisplayModes[mode].Width != 64) break;
  ASSERT_LT(mode, gop_->Mode->MaxMode);
  ASSERT_EQ(gop_->SetMode(gop_, mode), EFI_SUCCESS);
  const uint32_t width = gop_->Mode->Info->HorizontalResolution, height = gop_->Mode->Info->VerticalResolution;
  EXPECT_EQ(gScreen.Width, width);
  EXPECT_EQ(ReadBack(width - 1, height - 1), 0x000000u);
  ASSERT_EQ(Fill(0xFFFFFF, width - 1, height - 1, 1, 1), EFI_SUCCESS);
  EXPECT_EQ(Shown(width - 1, height - 1), 0xFF7F3Fu);
}

}  // namespace
