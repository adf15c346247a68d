// Pictures from resource archives on simfw's image conversion: decoding, the double-density variant and
// doubling, and the views, buttons and visibility helpers built on them.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/pool.h"
#include "sim/image_conversion_protocol.h"
#include "sim/png_writer.h"
#include "ui/resources/archive_images.h"
#include "unit/ui/archive_writer.h"
#include "unit/ui/ui_machine.h"

namespace {

// width x height pixels 0x00RRGGBB, row by row.
std::vector<uint8_t> Png(uint32_t width, uint32_t height, const std::vector<uint32_t> &pixels) {
  return EncodePngBgrx(pixels.data(), width, height, width);
}

uint32_t Packed(const DUPixel &p) {
  return static_cast<uint32_t>(p.red) << 16 | static_cast<uint32_t>(p.green) << 8 | p.blue | static_cast<uint32_t>(p.transparency) << 24;
}

class ArchiveImages : public UiMachine {
 protected:
  bool WithDisplay() override { return false; }
  void SetUp() override {
    UiMachine::SetUp();
    LWPixelBufferForgetDecoder();
    DUSetDoubleDensity(false);
    ASSERT_EQ(simfw::InstallImageConversion(), EFI_SUCCESS);
    bytes_ = BuildArchive({
        {"tile.png", Png(2, 1, {0xFF8040, 0x0A0B0C})},
        {"logo", Png(1, 1, {0x102030})},
        {"hi.png", Png(1, 1, {0x00FF00})},
        {"hi@2x.png", Png(3, 2, {1, 2, 3, 4, 5, 6})},
        {"other.png", Png(2, 1, {0x000001, 0x000002})},
        {"tall.png", Png(1, 2, {0, 0})},
        {"junk.png", Bytes("not a picture")},
        {"outside.png", {}, 0xFFFFFF00u, 4},
    });
    ASSERT_EQ(ArchiveCreateWithData(bytes_.data(), bytes_.size(), &archive_), 0u);
    simfw::ClearConsoleText();
  }
  void TearDown() override {
    ArchiveRelease(archive_);
    DUSetDoubleDensity(false);
    LWPixelBufferForgetDecoder();
    UiMachine::TearDown();
  }
  struct Image {
    UINTN result = 1;
    DUSize size = {};
    UINTN bytes = 0;
    std::vector<uint32_t> pixels;
  };
  Image Copy(const char *name, bool report = true) {
    Image image;
    DUPixel *pixels = nullptr;
    image.result = ArchiveCopyPNGImage(archive_, name, &pixels, &image.size, &image.bytes, report);
    if (image.result == 0) {
      for (INT32 i = 0; i < image.size.width * image.size.height; i++) image.pixels.push_back(Packed(pixels[i]));
      FreePoolIfAny(pixels);
    } else {
      EXPECT_EQ(pixels, nullptr);
    }
    return image;
  }

  std::vector<uint8_t> bytes_;
  Archive *archive_ = nullptr;
};

TEST_F(ArchiveImages, SingleDensityDecodesTheEntryAsStored) {
  Image image = Copy("tile.png");
  ASSERT_EQ(image.result, 0u);
  EXPECT_EQ(image.size.height, 1);
  EXPECT_EQ(image.size.width, 2);
  EXPECT_EQ(image.bytes, 8u);
  EXPECT_EQ(image.pixels, (std::vector<uint32_t>{0xFF8040, 0x0A0B0C}));
  EXPECT_EQ(Console(), "");
}

TEST_F(ArchiveImages, DoubleDensityWithoutAVariantDoublesEachPixelAsItIs) {
  DUSetDoubleDensity(true);
  Image image = Copy("tile.png");
  ASSERT_EQ(image.result, 0u);
  EXPECT_EQ(image.size.height, 2);
  EXPECT_EQ(image.size.width, 4);
  EXPECT_EQ(image.bytes, 32u);
  const uint32_t a = 0xFF8040, b = 0x0A0B0C;
  EXPECT_EQ(image.pixels, (std::vector<uint32_t>{a, a, b, b, a, a, b, b}));
  EXPECT_EQ(Console(), "") << "a missing variant is not reported";
}

TEST_F(ArchiveImages, DoubleDensityPrefersTheStoredVariant) {
  DUSetDoubleDensity(true);
  Image image = Copy("hi.png");
  ASSERT_EQ(image.result, 0u);
  EXPECT_EQ(image.size.height, 2);
  EXPECT_EQ(image.size.width, 3);
  EXPECT_EQ(image.pixels, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(ArchiveImages, NamesWithoutAFourCharacterExtensionAreDoubled) {
  DUSetDoubleDensity(true);
  Image image = Copy("logo");
  ASSERT_EQ(image.result, 0u);
  EXPECT_EQ(image.size.width, 2);
  EXPECT_EQ(image.pixels, std::vector<uint32_t>(4, 0x102030));
  EXPECT_EQ(Console(), "**** ERROR _ArchiveCopyPNGImage_HiDPI Error composing the @2x name\n");
  // A name whose variant would not fit its buffer is doubled too.
  simfw::ClearConsoleText();
  std::string longName(100, 'l');
  longName += ".png";
  EXPECT_EQ(Copy(longName.c_str(), false).result, 1u);
  EXPECT_EQ(ConsoleCount("Error composing the @2x name"), 1);
}

TEST_F(ArchiveImages, FailuresAreReportedByTheirStep) {
  struct Row {
    const char *name;
    bool report;
    bool doubleDensity;
    std::string console;
  } rows[] = {
      {"absent.png", false, false, ""},
      {"absent.png", true, false, "**** ERROR _ArchiveCopyPNGImage ArchiveGetData coundn't find file: absent.png\n"},
      {"absent.png", false, true, ""},
      {"junk.png", false, false, "**** ERROR LWPixelBufferFromPNGData No supported protocol was found!\n"},
      {"outside.png", false, false,
       "**** ERROR _ArchiveGetDataForFileEntry data out of bounds (readPosition >= archive->size)\n"
       "**** ERROR _ArchiveCopyPNGImage ArchiveGetData error: 1\n"},
  };
  for (const Row &row : rows) {
    simfw::ClearConsoleText();
    DUSetDoubleDensity(row.doubleDensity);
    EXPECT_EQ(Copy(row.name, row.report).result, 1u) << row.name;
    EXPECT_EQ(Console(), row.console) << row.name;
  }
}

TEST_F(ArchiveImages, FailedDoublingReleasesTheSingleImage) {
  ASSERT_EQ(Copy("tile.png").result, 0u);  // the decoder is chosen: no handle list is allocated below
  DUSetDoubleDensity(true);
  simfw::ClearConsoleText();
  const size_t before = simfw::OutstandingPool().size();
  simfw::FailAllocatePool(2);  // the decoded pixels succeed, the doubled ones do not
  EXPECT_EQ(Copy("tile.png", false).result, 1u);
  EXPECT_EQ(Console(), "**** ERROR HiDPIScale2x out of memory for 4 x 2 pixels\n"
                       "**** ERROR _ArchiveCopyPNGImage_Scale2x HiDPIScale2x failed: 1\n");
  EXPECT_EQ(simfw::OutstandingPool().size(), before);
}

TEST_F(ArchiveImages, DecoderIsChosenOnceAndKept) {
  simfw::ClearCallLog();
  ASSERT_EQ(Copy("tile.png").result, 0u);
  ASSERT_EQ(Copy("hi.png").result, 0u);
  EXPECT_EQ(simfw::CallsTo("LocateHandleBuffer").size(), 1u);
  // Data the kept decoder refuses sends the search round again.
  EXPECT_EQ(Copy("junk.png").result, 1u);
  EXPECT_EQ(simfw::CallsTo("LocateHandleBuffer").size(), 2u);
}

TEST_F(ArchiveImages, WithoutAnImageConversionProtocol) {
  ArchiveRelease(archive_);
  archive_ = nullptr;
  simfw::Reset();
  ASSERT_EQ(EfiInitializeDriverLib(simfw::FirmwareImageHandle(), simfw::SystemTable()), EFI_SUCCESS);
  LWPixelBufferForgetDecoder();
  simfw::ClearConsoleText();
  DUPixel *pixels = nullptr;
  DUSize size = {};
  const std::vector<uint8_t> png = Png(1, 1, {0});
  EXPECT_NE(LWPixelBufferFromPNGData(png.data(), png.size(), &pixels, &size, nullptr), 0u);
  EXPECT_NE(Console().find("**** ERROR LWPixelBufferFromPNGData "), std::string::npos) << Console();
}

// A double-density picture without an @2x entry (a user's avatar) keeps its colours and its transparent parts.
TEST_F(ArchiveImages, Scale2xCopiesEachPixelIntoATwoByTwoBlock) {
  const DUPixel source[6] = {{1, 2, 3, 200}, {4, 5, 6, 0}, {7, 8, 9, 9}, {10, 11, 255, 1}, {0, 0, 1, 0}, {0, 0, 0, 0}};
  DUPixel *doubled = nullptr;
  DUSize size = {};
  ASSERT_EQ(HiDPIScale2x(source, {2, 3}, &doubled, &size), 0u);
  EXPECT_EQ(size.height, 4);
  EXPECT_EQ(size.width, 6);
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 6; x++) {
      const DUPixel &s = source[(y / 2) * 3 + x / 2], &d = doubled[y * 6 + x];
      EXPECT_EQ(d.blue, s.blue) << x << "," << y;
      EXPECT_EQ(d.green, s.green) << x << "," << y;
      EXPECT_EQ(d.red, s.red) << x << "," << y;
      EXPECT_EQ(d.transparency, s.transparency) << x << "," << y;
    }
  }
  FreePoolIfAny(doubled);
  EXPECT_EQ(HiDPIScale2x(nullptr, {1, 1}, &doubled, &size), 1u);
  EXPECT_EQ(HiDPIScale2x(source, {1, 1}, nullptr, &size), 1u);
  EXPECT_EQ(HiDPIScale2x(source, {0, 1}, &doubled, &size), 1u);
  EXPECT_EQ(ConsoleCount("**** ERROR HiDPIScale2x srcBuffer is NULL\n"), 1);
  EXPECT_EQ(ConsoleCount("**** ERROR HiDPIScale2x dstBuffer2x is NULL\n"), 1);
}

TEST_F(ArchiveImages, ViewsShowTheImageAndSwapOnlyForTheSameSize) {
  DUView *view = ArchiveViewCreateWithOptions(archive_, "tile.png");
  ASSERT_NE(view, nullptr);
  const DURect frame = DURectMake(0, 0, 2, 1);
  EXPECT_TRUE(DURectEqual(&view->frame, &frame));
  EXPECT_EQ(Packed(view->pixels[0]), 0xFF8040u);

  EXPECT_EQ(ArchiveViewSwapWithImage(archive_, view, "other.png"), 0u);
  EXPECT_EQ(Packed(view->pixels[1]), 0x000002u);
  EXPECT_TRUE(view->dirty);
  const UINT64 key = view->imageKey;

  EXPECT_EQ(ArchiveViewSwapWithImage(archive_, view, "tall.png"), 1u);
  EXPECT_EQ(ConsoleCount("**** ERROR DUViewSwapImageWithImage View swap only works for images with same dimension\n"), 1);
  EXPECT_EQ(Packed(view->pixels[1]), 0x000002u);
  EXPECT_EQ(view->imageKey, key);
  EXPECT_EQ(ArchiveViewSwapWithImage(archive_, view, "absent.png"), 1u);
  EXPECT_EQ(ConsoleCount("**** ERROR ArchiveViewSwapWithImage ArchiveCopyPNGImage failed for file: absent.png\n"), 1);
  EXPECT_EQ(ArchiveViewSwapWithImage(archive_, nullptr, "tile.png"), 1u);
  DUViewDestroy(view);

  simfw::ClearConsoleText();
  EXPECT_EQ(ArchiveViewCreateWithOptions(archive_, "absent.png"), nullptr);
  EXPECT_EQ(ConsoleCount("**** ERROR ArchiveViewCreateWithOptions ArchiveCopyPNGImage failed for file: absent.png\n"), 1);
}

int gClicks;
VOID Clicked(DUView *, InputEvent *, VOID *context) { gClicks += *static_cast<int *>(context); }

TEST_F(ArchiveImages, ButtonsTakeThreeImagesOfOneSize) {
  int step = 3;
  DUView *button = ArchiveButtonCreate(archive_, "tile.png", "other.png", "tile.png", Clicked, &step);
  ASSERT_NE(button, nullptr);
  Button *record = ButtonRecord(button);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size.width, 2);
  EXPECT_EQ(Packed(record->images[1][0]), 0x000001u);
  EXPECT_EQ(record->action, Clicked);
  EXPECT_EQ(record->actionData, &step);
  DUViewDestroy(button);

  struct Row {
    const char *up, *selected, *down, *log;
  } rows[] = {
      {"absent.png", "other.png", "tile.png", "ArchiveCopyPNGImage failed for upImage: absent.png"},
      {"tile.png", "absent.png", "tile.png", "ArchiveCopyPNGImage failed for selectedImage: absent.png"},
      {"tile.png", "other.png", "absent.png", "ArchiveCopyPNGImage failed for downImage: absent.png"},
      {"tile.png", "other.png", "tall.png", "UIButtonCreateWithImageFiles failed to load ('tile.png', 'other.png', 'tall.png') err:2\n"},
  };
  for (const Row &row : rows) {
    simfw::ClearConsoleText();
    EXPECT_EQ(ArchiveButtonCreate(archive_, row.up, row.selected, row.down, Clicked, &step), nullptr);
    EXPECT_EQ(ConsoleCount(std::string("**** ERROR ArchiveButtonCreate ") + row.log + "\n"), 1) << Console();
  }
}

EFI_STATUS RefuseVisibility(DUView *, BOOLEAN) { return EFI_ACCESS_DENIED; }

TEST_F(ArchiveImages, SetViewsToVisibleWalksToTheEndMarkerPastFailures) {
  DUView *views[3] = {};
  for (DUView *&v : views) ASSERT_EQ(DUViewCreate(&v, DURectMake(0, 0, 1, 1)), EFI_SUCCESS);
  DUViewSetCallbacks(views[1], nullptr, nullptr, RefuseVisibility, nullptr);
  DUView *list[] = {views[0], nullptr, views[1], views[2], LW_VIEW_LIST_END, views[0]};
  EXPECT_EQ(LWSetViewsToVisible(list, false, "tiles"), EFI_ACCESS_DENIED);
  EXPECT_FALSE(views[0]->visible);
  EXPECT_TRUE(views[1]->visible);
  EXPECT_FALSE(views[2]->visible);
  EXPECT_EQ(Console(), "**** ERROR LWSetViewsToVisible (tiles) DUViewSetVisible( view_i:2, visible:0 ) failed, err: 15\n\n");
  simfw::ClearConsoleText();
  DUView *shortList[] = {views[0], LW_VIEW_LIST_END};
  EXPECT_EQ(LWSetViewsToVisible(shortList, true, nullptr), 0u);
  EXPECT_TRUE(views[0]->visible);
  DUView *failing[] = {views[1], LW_VIEW_LIST_END};
  LWSetViewsToVisible(failing, false, nullptr);
  EXPECT_EQ(ConsoleCount("(no id) DUViewSetVisible"), 1);
  for (DUView *v : views) DUViewDestroy(v);
}

}  // namespace
