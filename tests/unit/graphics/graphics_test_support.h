// A fresh machine with console control and a display for drawing tests, and helpers that look at the screen.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graphics/boot_screen.h"
#include "graphics/console_mode.h"
#include "graphics/gamma.h"
#include "graphics/graphics_output.h"
#include "lib/firmware_services.h"
#include "sim/frame_buffer.h"
#include "sim/maker_protocols.h"
#include "sim/simfw.h"
#include "unit/boot/volume_test_support.h"

struct ScreenBox {
  uint32_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive; all 0 when empty
  bool operator==(const ScreenBox &) const = default;
};
inline std::ostream &operator<<(std::ostream &out, const ScreenBox &b) {
  return out << "[" << b.left << "," << b.top << " - " << b.right << "," << b.bottom << ")";
}

class GraphicsTest : public BootVolumeTest {
 protected:
  void SetUp() override {
    BootVolumeTest::SetUp();
    UseDisplay(1024, 768);
  }
  void TearDown() override {
    StopAnimation();
    ResetGraphicsState();
    BootVolumeTest::TearDown();
  }

  // A new machine state for the boot screen with a display of that size, the console in `mode`.
  void UseDisplay(uint32_t width, uint32_t height,
                  EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenGraphics) {
    StopAnimation();
    FreeAllTracked();  // the tracked blocks belong to the machine that goes now
    simfw::Reset();
    ResetBootGlobals();
    ResetGraphicsState();
    simfw::InstallMakerProtocols({.console_mode = mode});
    std::string error;
    display_ = SimFrameBufferCreate(width, height, &error);
    ASSERT_TRUE(display_) << error;
    ASSERT_EQ(SimFrameBufferInstall(gFirmware.BootServices, display_.get()), EFI_SUCCESS);
    InitializeConsole();
  }
  static void ResetGraphicsState() {
    ForgetGraphicsOutput();
    ForgetGraphicsConnections();
    ForgetBootGamma();
    SetDoubleDensity(false);
  }

  uint32_t Pixel(uint32_t x, uint32_t y) const { return SimFrameBufferPixel(*display_, x, y); }
  uint32_t Width() const { return display_->Info.HorizontalResolution; }
  uint32_t Height() const { return display_->Info.VerticalResolution; }

  // The smallest box holding every pixel that differs from `colour` (0x00RRGGBB).
  ScreenBox BoxNotEqual(uint32_t colour) const {
    ScreenBox box{Width(), Height(), 0, 0};
    for (uint32_t y = 0; y < Height(); y++)
      for (uint32_t x = 0; x < Width(); x++)
        if (Pixel(x, y) != colour) {
          box.left = std::min(box.left, x);
          box.top = std::min(box.top, y);
          box.right = std::max(box.right, x + 1);
          box.bottom = std::max(box.bottom, y + 1);
        }
    return box.right ? box : ScreenBox{};
  }
  static ScreenBox Centred(uint32_t screen_w, uint32_t screen_h, uint32_t w, uint32_t h) {
    const uint32_t x = (screen_w - w) / 2, y = (screen_h - h) / 2;
    return {x, y, x + w, y + h};
  }
  // Luminance-ish: the mean of the three channels.
  static uint32_t Level(uint32_t rgb) { return ((rgb >> 16 & 0xFF) + (rgb >> 8 & 0xFF) + (rgb & 0xFF)) / 3; }

  void OpenAndDraw(UINT32 kind) {
    ASSERT_EQ(OpenBootGraphics(), EFI_SUCCESS);
    GetVideoInfo();
    DrawBootGraphics(kind);
  }

  std::unique_ptr<SimFrameBuffer> display_;
};

constexpr uint32_t kGrey = 0xBFBFBF;
// Built-in images are composed with (c * 255) >> 8, one level below the fill they sit on.
constexpr uint32_t kGreyUnderImage = 0xBEBEBE;
