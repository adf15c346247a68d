// The boot screen on simfw's display: logo and failure image placement, themes, scale, black mode, the
// network animation in virtual time, the panic dialog and the failure exit.
#include <gtest/gtest.h>
#include <png.h>

#include "boot/boot_globals.h"
#include "graphics/boot_images.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"
#include "platform/image_conversion.h"
#include "platform/settings.h"
#include "sim/image_conversion_protocol.h"
#include "unit/graphics/graphics_test_support.h"

namespace {

// Runs the boot drawing code against a simulated frame buffer and judges it by the pixels left
// there. The tests share the global gBoot, so flags, colours, variables and the command line are
// set before OpenAndDraw, which opens the output, reads the video information and then draws.
// Expected places come from Centred and observed ones from BoxNotEqual, so one comparison catches
// both a misplaced image and a stray pixel elsewhere. The animation tests also move simfw's clock,
// and the failure exit runs inside RunAsImage because FatalError does not return to its caller.
constexpr uint32_t kBootAndRuntime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class BootScreenTest : public GraphicsTest {};

TEST_F(BootScreenTest, LogoIsCentredOnTheGreyBackground) {
  OpenAndDraw(kBootGraphicsLogo);
  EXPECT_TRUE(gBoot.BootFlags & kBootGraphicsShown);
  EXPECT_EQ(Pixel(0, 0), kGrey);
  EXPECT_EQ(Pixel(Width() - 1, Height() - 1), kGrey);
  // On 1024 x 768 this is (1024 - 84) / 2 = 470 and (768 - 103) / 2 = 332. The box spans the whole
  // image and not just the mark, because even see-through pixels end up one level below the fill.
  EXPECT_EQ(BoxNotEqual(kGrey), Centred(Width(), Height(), 84, 103));
  EXPECT_EQ(Pixel(470, 332), kGreyUnderImage);  // the logo's own corner
  EXPECT_LT(Level(Pixel(512, 422)), 0x60u) << "the mark is dark on the light theme";
  EXPECT_EQ(gBoot.AnimationEvent, nullptr) << "no animation without a network boot";
}

TEST_F(BootScreenTest, BlackThemeDrawsTheLightLogoOnBlack) {
  gBoot.BackgroundColor = {0, 0, 0, 0};
  gBoot.BootFlags |= kBootBlackBackground;
  OpenAndDraw(kBootGraphicsLogo);
  EXPECT_EQ(Pixel(0, 0), 0u);
  // With a black fill, blending gives (0 * 255) >> 8 = 0, so see-through pixels equal the
  // background. The box then holds only the visible mark, which can be smaller than the image,
  // hence the inequalities.
  const ScreenBox mark = BoxNotEqual(0);
  const ScreenBox frame = Centred(Width(), Height(), 84, 103);
  EXPECT_GE(mark.left, frame.left);
  EXPECT_GE(mark.top, frame.top);
  EXPECT_LE(mark.right, frame.right);
  EXPECT_LE(mark.bottom, frame.bottom);
  EXPECT_GT(Level(Pixel(512, 422)), 0xC0u) << "the mark is light on the black theme";
}

TEST_F(BootScreenTest, FailureImageReplacesTheScreen) {
  OpenAndDraw(kBootGraphicsLogo);
  DrawBootGraphics(kBootGraphicsFailure);
  // The logo covers rows 332 to 434 and the failure image only 334 to 433. Logo rows left behind
  // would make the box taller, so equality also proves that the screen was filled again.
  EXPECT_EQ(BoxNotEqual(kGrey), Centred(Width(), Height(), 100, 100));
  EXPECT_LT(Level(Pixel(512, 384)), 0x80u) << "the slash crosses the centre";

  gBoot.BootFlags |= kBootBlackBackground;
  gBoot.BackgroundColor = {0, 0, 0, 0};
  DrawBootGraphics(kBootGraphicsFailure);
  // The previous picture was 100 x 100 on grey, so any pixel of it or of its fill that survived
  // would push the box outside this 80 x 80 frame.
  const ScreenBox slash = BoxNotEqual(0), frame = Centred(Width(), Height(), 80, 80);
  EXPECT_TRUE(slash.left >= frame.left && slash.right <= frame.right && slash.top >= frame.top &&
              slash.bottom <= frame.bottom)
      << slash;
}

TEST_F(BootScreenTest, UIScalePicksImagesAndAnimationOffset) {
  struct Row {
    uint8_t scale;
    uint32_t logo_w, logo_h, frame, offset;
  } rows[] = {{1, 84, 103, 32, 200}, {2, 168, 206, 64, 400}, {3, 168, 206, 64, 400}};
  for (const Row &row : rows) {
    SCOPED_TRACE(int(row.scale));
    // UseDisplay resets the machine and the boot globals, so the variable and the network flag are
    // set after it for each row. The larger screen is needed for scale 2: the frame ends at (900 -
    // 64) / 2 + 400 + 64 = 882, while on 768 rows it would end at 816.
    UseDisplay(1440, 900);
    simfw::PutVariable(kOrvelFirmwareVariableGuid, u"UIScale", kBootAndRuntime, {row.scale});
    ApplyDisplayScale();
    gBoot.BootFlags |= kBootNetwork;
    OpenAndDraw(kBootGraphicsLogo);
    ASSERT_NE(gBoot.AnimationEvent, nullptr);
    // Logo and animation frame, and nothing else, differ from the fill.
    const ScreenBox logo = Centred(Width(), Height(), row.logo_w, row.logo_h);
    // At scale 1 this gives fx = (1440 - 32) / 2 = 704 and fy = 434 + 200 = 634.
    const uint32_t fx = (Width() - row.frame) / 2, fy = (Height() - row.frame) / 2 + row.offset;
    EXPECT_EQ(BoxNotEqual(kGrey), (ScreenBox{std::min(logo.left, fx), logo.top, std::max(logo.right, fx + row.frame),
                                             fy + row.frame}));
    // The top of the box above comes from the logo, so it says nothing about where the frame
    // begins. These two probes fix its upper edge: blended at fy, plain fill one row higher.
    EXPECT_EQ(Pixel(fx, fy), kGreyUnderImage);
    EXPECT_EQ(Pixel(fx, fy - 1), kGrey);
    StopAnimation();
    EXPECT_EQ(BoxNotEqual(kGrey), logo) << "stopping repaints the animation's area";
    EXPECT_EQ(gBoot.AnimationEvent, nullptr);
  }
}

TEST_F(BootScreenTest, AnimationStepsThroughEighteenFramesEveryTenthOfASecond) {
  gBoot.BootFlags |= kBootNetwork;
  OpenAndDraw(kBootGraphicsLogo);
  ASSERT_NE(gBoot.AnimationEvent, nullptr);

  // What each frame should look like: the strip as decoded and blended.
  UINT8 *strip = nullptr;
  UINTN w = 0, h = 0;
  ASSERT_EQ(DecodeBootImage("Quillboot", &strip, &w, &h), EFI_SUCCESS);
  // The screen holds pixels already mixed with the background, so the strip has to be blended the
  // same way before the two can be compared byte for byte.
  BlendOverBackground(strip, w * h);
  const uint32_t fx = (Width() - 32) / 2, fy = (Height() - 32) / 2 + 200;
  auto shows_frame = [&](UINTN frame) {
    for (uint32_t y = 0; y < 32; y++)
      for (uint32_t x = 0; x < 32; x++) {
        // The frames lie below each other in a strip 32 pixels wide, four bytes to a pixel with
        // blue first. Frame 2, row 1, column 3 is pixel (64 + 1) * 32 + 3 = 2083, at byte 8332.
        const UINT8 *p = strip + ((frame * 32 + y) * 32 + x) * 4;
        if (Pixel(fx + x, fy + y) != (uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0])) return false;
      }
    return true;
  };

  std::vector<UINTN> frames = {AnimationFrame()};
  EXPECT_TRUE(shows_frame(0));
  const uint64_t start = simfw::NowUs();
  for (int tick = 1; tick <= 19; tick++) {
    // Each wait is measured from start, so time that passes while drawing or checking does not add
    // up over the ticks. The clock must not have passed the target yet, since the unsigned
    // difference would wrap to a huge wait.
    simfw::AdvanceUs(start + tick * 100'000 - simfw::NowUs());
    frames.push_back(AnimationFrame());
    EXPECT_TRUE(shows_frame(frames.back())) << "tick " << tick;
  }
  std::vector<UINTN> expected;
  // One sample before the first tick and 19 after it give 0 to 17 and then 0 and 1, which shows
  // that the sequence starts over after the last frame.
  for (UINTN i = 0; i < 20; i++) expected.push_back(i % 18);
  EXPECT_EQ(frames, expected);
  FreeTrackedPool(strip);

  StopAnimation();
  const UINTN stopped = AnimationFrame();
  // Five periods long, so a timer that was still running would have changed the frame number.
  simfw::AdvanceUs(500'000);
  EXPECT_EQ(AnimationFrame(), stopped) << "no ticks after the event is closed";
}

TEST_F(BootScreenTest, BlackModeLeavesOnlyTheBackground) {
  simfw::PutVariable(kOrvelFirmwareVariableGuid, u"BlackMode", kBootAndRuntime, {1});
  ReadBlackModeRequest();
  EXPECT_TRUE(gBoot.BootFlags & kBootBlackMode);
  EXPECT_FALSE(simfw::FindVariable(kOrvelFirmwareVariableGuid, u"BlackMode")) << "a one-shot request";
  // The network flag would normally start the animation, so setting it shows that black mode
  // suppresses the animation as well as the logo. The fill is still drawn, in grey.
  gBoot.BootFlags |= kBootNetwork;
  OpenAndDraw(kBootGraphicsLogo);
  EXPECT_EQ(BoxNotEqual(kGrey), ScreenBox{});
  EXPECT_EQ(gBoot.AnimationEvent, nullptr);
}

TEST_F(BootScreenTest, NothingIsDrawnInTextMode) {
  ASSERT_EQ(OpenBootGraphics(), EFI_SUCCESS);
  // The switch comes after the output was opened, so drawing has to look at the current console
  // mode and cannot rely on a successful open. An all-zero screen means that not even the
  // background was filled.
  SetConsoleMode(EfiConsoleControlScreenText);
  DrawBootGraphics(kBootGraphicsLogo);
  EXPECT_EQ(BoxNotEqual(0), ScreenBox{}) << "the screen stays as the firmware left it";
}

TEST_F(BootScreenTest, ConsoleModesMapBetweenBothNumberings) {
  EXPECT_EQ(ConsoleModeOf(EfiConsoleControlScreenGraphics), kConsoleModeGraphics);
  EXPECT_EQ(ConsoleModeOf(EfiConsoleControlScreenText), kConsoleModeText);
  EXPECT_EQ(ScreenModeOf(kConsoleModeGraphics), EfiConsoleControlScreenGraphics);
  EXPECT_EQ(ScreenModeOf(kConsoleModeText), EfiConsoleControlScreenText);
  // IsGraphicsMode returns a console mode constant, so it is compared with those and not with
  // true.
  EXPECT_EQ(IsGraphicsMode(), kConsoleModeGraphics);
  // Fixture set-up may already have switched modes, so the count is compared with this snapshot
  // and not with zero.
  const UINT32 calls = simfw::ConsoleControl().SetModeCalls;
  SetConsoleMode(EfiConsoleControlScreenGraphics);
  EXPECT_EQ(simfw::ConsoleControl().SetModeCalls, calls) << "no switch to the mode already shown";
  SetConsoleMode(EfiConsoleControlScreenText);
  EXPECT_EQ(IsGraphicsMode(), kConsoleModeText);
  RestoreConsoleMode();
  EXPECT_EQ(IsGraphicsMode(), kConsoleModeGraphics);
}

TEST_F(BootScreenTest, PanicDialogIsCentred) {
  ASSERT_EQ(OpenBootGraphics(), EFI_SUCCESS);
  // Opening the output leaves the screen black, so the grey around the dialog has to be painted by
  // this call. The dialog starts at (282, 241).
  DrawPanicDialog();
  EXPECT_EQ(BoxNotEqual(kGrey), Centred(Width(), Height(), 460, 285));
}

TEST_F(BootScreenTest, FailureExitShowsTheFailureImageAndNoNotice) {
  EFI_HANDLE volume = AddVolume();
  simfw::Outcome outcome = RunAsImage(
      [] {
        OpenBootGraphics();
        GetVideoInfo();
        DrawBootGraphics(kBootGraphicsLogo);
        FatalError("Error loading kernel cache (0x%x)\n", 0x8000000E);
      },
      volume);
  ExpectFatal(outcome, "Error loading kernel cache");
  EXPECT_EQ(simfw::ConsoleText().find("Boot failed"), std::string::npos) << "the notice is for text mode";
  EXPECT_EQ(BoxNotEqual(kGrey), Centred(Width(), Height(), 100, 100));
}

std::vector<uint8_t> EncodePng(uint32_t w, uint32_t h, const std::vector<uint8_t> &rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call only asks for the encoded size and the second writes into a buffer of that
  // size. A row stride of 0 means tightly packed rows, so rgba must hold w * h * 4 bytes. The
  // second call updates size to the bytes really written, and the buffer is cut to that.
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST_F(BootScreenTest, ConfiguredLogoFileIsDecodedByTheFirmware) {
  // 4 x 2: opaque red, opaque green, invisible, opaque blue on top; the bottom row white, the first pixel a
  // quarter opaque (an anti-aliased edge), the others opaque.
  std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 9, 9, 9, 0, 0, 0, 255, 255, 255, 255, 255, 64};
  for (int i = 1; i < 4; i++) rgba.insert(rgba.end(), {255, 255, 255, 255});
  const std::vector<uint8_t> png = EncodePng(4, 2, rgba);
  Write("logo.png", std::string(png.begin(), png.end()));
  AddVolume();
  gBoot.RootDirectory = OpenRoot();
  ASSERT_EQ(simfw::InstallImageConversion(), EFI_SUCCESS);
  char line[] = "\"Boot Logo\"=logo.png";
  gBoot.KernelCommandLine = line;

  gBoot.BackgroundColor = {0x10, 0x20, 0x30, 0};
  OpenAndDraw(kBootGraphicsLogo);
  gBoot.KernelCommandLine = nullptr;
  gBoot.RootDirectory->Close(gBoot.RootDirectory);
  const uint32_t x = (Width() - 4) / 2, y = (Height() - 2) / 2;
  EXPECT_EQ(BoxNotEqual(0x302010), (ScreenBox{x, y, x + 4, y + 2}));
  EXPECT_EQ(Pixel(x, y), 0xFF0000u);
  EXPECT_EQ(Pixel(x + 1, y), 0x00FF00u);
  EXPECT_EQ(Pixel(x + 2, y), 0x302010u) << "an invisible pixel shows the background";
  EXPECT_EQ(Pixel(x + 3, y), 0x0000FFu);
  // 64/255 of white over 191/255 of the background, each channel rounded.
  EXPECT_EQ(Pixel(x, y + 1), 0x64584Cu) << "the edge blends into the background";
  EXPECT_EQ(Pixel(x + 1, y + 1), 0xFFFFFFu);
}

TEST_F(BootScreenTest, UnreadableLogoFileFallsBackToTheBuiltInLogo) {
  Write("logo.png", "not a picture");
  AddVolume();
  gBoot.RootDirectory = OpenRoot();
  ASSERT_EQ(simfw::InstallImageConversion(), EFI_SUCCESS);
  // Two different failures are covered: a file that exists but is no picture, and one that does
  // not exist. Each must fall back to its own built-in image.
  char line[] = "\"Boot Logo\"=logo.png \"Boot Fail Logo\"=missing.png";
  gBoot.KernelCommandLine = line;
  OpenAndDraw(kBootGraphicsLogo);
  EXPECT_EQ(BoxNotEqual(kGrey), Centred(Width(), Height(), 84, 103));
  DrawBootGraphics(kBootGraphicsFailure);
  EXPECT_EQ(BoxNotEqual(kGrey), Centred(Width(), Height(), 100, 100));
  gBoot.KernelCommandLine = nullptr;
  gBoot.RootDirectory->Close(gBoot.RootDirectory);
}

// A converter whose dimensions multiply to 2^64 bytes, answering 16 bytes of pixels.
EFI_STATUS EFIAPI HugeSupportsImage(const VOID *, UINTN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI HugeImageDims(const VOID *, UINTN, UINT32 *width, UINT32 *height) {
  *width = *height = 0x80000000u;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HugeDecodeImage(const VOID *, UINTN, VOID **pixels, UINTN *size) {
  *size = 16;
  return gFirmware.BootServices->AllocatePool(EfiBootServicesData, *size, pixels);
}
ORVEL_IMAGE_CONVERSION_PROTOCOL gHugeConverter = {OrvelUnusedService, OrvelUnusedService, HugeSupportsImage,
                                                  HugeImageDims, HugeDecodeImage};

TEST_F(BootScreenTest, ALogoWhoseSizeWrapsIsNotTaken) {
  Write("logo.png", "any bytes");
  AddVolume();
  gBoot.RootDirectory = OpenRoot();
  EFI_HANDLE handle = nullptr;
  // Installed in place of simfw's own converter. A null handle asks the firmware to create a new
  // one for the protocol.
  ASSERT_EQ(simfw::BootServices()->InstallProtocolInterface(&handle, &gOrvelImageConversionProtocolGuid,
                                                           EFI_NATIVE_INTERFACE, &gHugeConverter),
            EFI_SUCCESS);
  char line[] = "\"Boot Logo\"=logo.png";
  gBoot.KernelCommandLine = line;
  OpenAndDraw(kBootGraphicsLogo);
  gBoot.KernelCommandLine = nullptr;
  gBoot.RootDirectory->Close(gBoot.RootDirectory);
  EXPECT_EQ(BoxNotEqual(kGrey), Centred(Width(), Height(), 84, 103)) << "the built-in logo";
}

}  // namespace
