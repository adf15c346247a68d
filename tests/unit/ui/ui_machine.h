// A fresh simulated machine per test with a display on the console handle, the drawing utilities bound to it,
// and helpers to watch the run loop, the event service and the screen on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot_globals.h"
#include "efi/graphics_output.h"
#include "lib/driver_lib.h"
#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"
#include "sim/frame_buffer.h"
#include "sim/simfw.h"
#include "unit/ui/free_watch.h"
#include "ui/drawing/image_scaler.h"
#include "ui/drawing/screen.h"
#include "ui/events/event_service.h"
#include "ui/events/run_loop.h"

class UiMachine : public ::testing::Test {
 protected:
  virtual bool WithDisplay() { return true; }
  virtual int DisplayWidth() { return 1024; }
  virtual int DisplayHeight() { return 768; }

  void SetUp() override {
    saved_ = gBoot;
    saved_firmware_ = gFirmware;
    simfw::Reset();
    ASSERT_EQ(EfiInitializeDriverLib(simfw::FirmwareImageHandle(), simfw::SystemTable()), EFI_SUCCESS);
    RunLoopDiscard();
    DUShutdown();
    DUSetScaleMethod(kDUScaleAutomatic);
    if (WithDisplay()) {
      std::string error;
      display_ = SimFrameBufferCreate(DisplayWidth(), DisplayHeight(), &error);
      ASSERT_TRUE(display_) << error;
      EFI_HANDLE console = simfw::ConsoleOutHandle();
      ASSERT_EQ(simfw::BootServices()->InstallProtocolInterface(&console, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                                EFI_NATIVE_INTERFACE, &display_->Gop.Protocol),
                EFI_SUCCESS);
      ASSERT_EQ(DUInitialize(), EFI_SUCCESS);
    }
    simfw::ClearCallLog();
    simfw::ClearConsoleText();
  }

  void TearDown() override {
    RemoveEventService(nullptr);
    RunLoopDiscard();
    DUShutdown();
    FreeAllTracked();
    EXPECT_TRUE(simfw::FirmwareErrors().empty()) << simfw::FirmwareErrors().front();
    gBoot = saved_;
    gFirmware = saved_firmware_;
  }

  // The console text with line ends as the loader wrote them ("\n" rather than "\r\n").
  static std::string Console() {
    std::string text;
    for (char c : simfw::ConsoleText())
      if (c != '\r') text += c;
    return text;
  }
  // How often the text appears on the console.
  static int ConsoleCount(const std::string &text) {
    std::string all = Console();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }

  // The Blt rectangles (x, y, width, height) copied to the display since the log was cleared.
  static std::vector<std::vector<uint64_t>> BltRects() {
    std::vector<std::vector<uint64_t>> rects;
    for (const simfw::CallRecord &c : simfw::CallsTo("Gop.Blt"))
      if (c.args.size() >= 7 && c.args[0] == EfiBltBufferToVideo) rects.push_back({c.args[3], c.args[4], c.args[5], c.args[6]});
    return rects;
  }

  // Moves the virtual clock on a millisecond at a time, letting the run loop do after each what the timers and
  // input posted meanwhile, as the spinning loop does.
  static void Advance(uint64_t us) {
    while (us) {
      uint64_t step = us < 1000 ? us : 1000;
      simfw::AdvanceUs(step);
      RunLoopRunPosted();
      us -= step;
    }
  }

  using FreeWatch = ::FreeWatch;

  uint32_t Pixel(int x, int y) { return SimFrameBufferPixel(*display_, x, y); }

  std::unique_ptr<SimFrameBuffer> display_;
  BootGlobals saved_;
  FirmwareServices saved_firmware_;
};
