// What the kernel inherits of the display, the firmware connections, the frame-buffer description and the
// hibernation progress cells.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graphics/boot_images.h"
#include "graphics/hibernate_splash.h"
#include "handoff/boot_args.h"
#include "handoff/device_tree.h"
#include "kernel/lzss.h"
#include "lib/kernel_memory.h"
#include "platform/settings.h"
#include "sim/graphics_protocols.h"
#include "unit/graphics/graphics_test_support.h"

namespace {

class KernelVideo : public GraphicsTest {
 protected:
  void SetUp() override {
    GraphicsTest::SetUp();
    ResetKernelMemory();
    ASSERT_EQ(DTInit(), EFI_SUCCESS);
    // The kernel is placed first; everything after it follows in the region.
    UINT64 size = 0x1000, kernel_address = 0x200000;
    ASSERT_NE(AllocateKernelMemory(&size, &kernel_address), 0u);
  }
  void TearDown() override {
    DTFree();
    ResetKernelMemory();
    GraphicsTest::TearDown();
  }
  // The video words describe no frame buffer, only the display mode.
  static void ExpectNoFrameBuffer(UINT32 display_mode) {
    BootVideo video;
    memset(&video, 0xAB, sizeof video);
    EXPECT_EQ(GetVideoInfo(&video, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(video.displayMode, display_mode);
    EXPECT_EQ(video.baseAddress | video.bytesPerRow | video.width | video.height | video.depth, 0u);
  }
  // The {address, length} of a range under /chosen/memory-map.
  static bool Range(const char *name, uint32_t *address, uint32_t *length) {
    DTNode *map = DTLookup(kDTMemoryMapPath, false);
    DTProperty *p = map ? DTFindProperty(map, name) : nullptr;
    if (!p || p->Length != 8) return false;
    memcpy(address, p->Value, 4);
    memcpy(length, static_cast<uint8_t *>(p->Value) + 4, 4);
    return true;
  }
};

TEST_F(KernelVideo, VideoWordsAndTheFailureImageForTheKernel) {
  SetDoubleDensity(true);
  ASSERT_EQ(OpenBootGraphics(), EFI_SUCCESS);
  static BootArgs args;
  // The static object keeps its contents if the test is repeated in the same process, so it is
  // cleared on each run.
  args = {};
  SetupKernelVideo(&args);
  EXPECT_EQ(args.video.baseAddress, display_->Mode.FrameBufferBase);
  EXPECT_EQ(args.video.displayMode, 1u);
  // Taken from the scan line and not from the visible width, because rows may be padded.
  EXPECT_EQ(args.video.bytesPerRow, display_->Info.PixelsPerScanLine * 4);
  EXPECT_EQ(args.video.width, 1024u);
  EXPECT_EQ(args.video.height, 768u);
  EXPECT_EQ(args.video.depth, 32u);
  EXPECT_EQ(args.flags & kBootArgsFlagHiDPI, kBootArgsFlagHiDPI);

  const BootImage *image = FindBootImage("CircleSlash2X");
  ASSERT_TRUE(image);
  uint32_t clut_at = 0, clut_length = 0, image_at = 0, image_length = 0;
  ASSERT_TRUE(Range("FailedCLUT", &clut_at, &clut_length));
  ASSERT_TRUE(Range("FailedImage", &image_at, &image_length));
  EXPECT_EQ(clut_length, image->ClutSize);
  EXPECT_EQ(memcmp(reinterpret_cast<void *>(uintptr_t(clut_at)), image->Clut, image->ClutSize), 0);
  // The range has room for the 32-byte header and an uncompressed plane, 40032 bytes, although the
  // data stored in it is compressed. CompressedSize tells where the stream ends.
  EXPECT_EQ(image_length, 32u + 200 * 200);
  const auto *header = reinterpret_cast<const FailedImageHeader *>(uintptr_t(image_at));
  EXPECT_EQ(header->Width, 200u);
  EXPECT_EQ(header->Height, 200u);
  EXPECT_EQ(header->Reserved, 0u);
  EXPECT_EQ(header->CompressedSize, image->DataSize);
  for (uint8_t b : header->Zero) EXPECT_EQ(b, 0);
  // What the kernel does with it: expand the stored stream to the index plane.
  std::vector<uint8_t> plane(200 * 200);
  // header + 1 is the first byte after the header, where the stream starts. It must expand to
  // exactly 40000 indices, one byte for each pixel.
  EXPECT_EQ(DecompressLZSS(plane.data(), plane.size(), reinterpret_cast<const UINT8 *>(header + 1),
                           header->CompressedSize),
            plane.size());
}

TEST_F(KernelVideo, WithoutAFrameBufferOnlyTheDisplayModeIsSet) {
  DTFree();
  FreeAllTracked();
  simfw::Reset();  // a machine with no display at all
  ResetBootGlobals();
  ResetGraphicsState();
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  EXPECT_EQ(OpenBootGraphics(), EFI_UNSUPPORTED);
  ExpectNoFrameBuffer(2);
}

TEST_F(KernelVideo, AFrameBufferAbove4GiBIsDescribedAsNone) {
  display_->Mode.FrameBufferBase = 0x1'4000'0000ull;  // its low 32 bits would name ordinary memory
  ASSERT_EQ(OpenBootGraphics(), EFI_SUCCESS);
  ExpectNoFrameBuffer(1);
}

TEST_F(KernelVideo, FrameBufferInformationStandsInForAMissingGop) {
  ResetGraphicsState();
  // OpenBootGraphics is not called here, so the values have to come from this description. Its
  // size fits the mode: 4096 * 768 = 0x300000.
  ASSERT_EQ(simfw::InstallFrameBufferInfo(0x80000000, 0x300000, 4096, 1024, 768, 32), EFI_SUCCESS);
  ASSERT_EQ(GetVideoInfo(), EFI_SUCCESS);
  EXPECT_EQ(gBootScreen.FrameBufferBase, 0x80000000u);
  EXPECT_EQ(gBootScreen.BytesPerRow, 4096u);
  EXPECT_EQ(gBootScreen.Height, 768u);
}

TEST_F(KernelVideo, DepthOfEachPixelFormat) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  struct {
    EFI_GRAPHICS_PIXEL_FORMAT format;
    EFI_PIXEL_BITMASK masks;
    UINT32 bits;
  } rows[] = {{PixelRedGreenBlueReserved8BitPerColor, {}, 32},
              {PixelBlueGreenRedReserved8BitPerColor, {}, 32},
              {PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}, 16},
              {PixelBitMask, {0x7C00, 0x03E0, 0x001F, 0x8000}, 16},  // 15 bits round up
              {PixelBitMask, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}, 32},
              {PixelBltOnly, {}, 0}};
  // The fixed formats and PixelBltOnly have empty masks, so their depth follows from the format
  // alone. The last mask row has three colours of 10 bits, 30 in all, and counts as 32.
  for (const auto &row : rows) {
    info.PixelFormat = row.format;
    info.PixelInformation = row.masks;
    EXPECT_EQ(GopBitsPerPixel(&info), row.bits) << row.format << " " << row.masks.RedMask;
  }
}

TEST_F(KernelVideo, ConnectionsRunOnceAndTheRestoreStatusKeepsItsSign) {
  ASSERT_EQ(simfw::InstallConsoleConnect(), EFI_SUCCESS);
  ASSERT_EQ(simfw::InstallGraphicsConfig(), EFI_SUCCESS);
  const int64_t saved = -2;
  std::vector<uint8_t> bytes(8);
  memcpy(bytes.data(), &saved, 8);
  simfw::PutVariable(kOrvelFirmwareVariableGuid, u"gfx-saved-config-restore-status", 7, bytes);
  // With both arguments false nothing is connected, yet the restore status can still be read
  // afterwards. The stored -2 ends in 0xFFFFFFFE.
  ConnectGraphics(false, false);
  EXPECT_EQ(simfw::ConnectAllCalls() + simfw::ConnectDisplayCalls(), 0);
  EXPECT_EQ(GraphicsRestoreStatus(), 0xFFFFFFFEu);
  // The first call asks for one kind of connection and the next two for both, so a repeated
  // connection would raise a count to 2. The graphics driver is told on each of the two calls that
  // ask for both, with no table entries.
  ConnectGraphics(true, false);
  ConnectGraphics(true, true);
  ConnectGraphics(true, true);
  EXPECT_EQ(simfw::ConnectAllCalls(), 1);
  EXPECT_EQ(simfw::ConnectDisplayCalls(), 1);
  ASSERT_EQ(simfw::GammaCalls().size(), 2u) << "told each time both are asked";
  EXPECT_EQ(simfw::GammaCalls()[0].request, 2u);
  EXPECT_EQ(simfw::GammaCalls()[0].entries, 0u);

  const int64_t big = 0x1'2345'6789;  // positive: the low 32 bits as they are
  memcpy(bytes.data(), &big, 8);
  simfw::PutVariable(kOrvelFirmwareVariableGuid, u"gfx-saved-config-restore-status", 7, bytes);
  ConnectGraphics(false, false);
  EXPECT_EQ(GraphicsRestoreStatus(), 0x23456789u);
}

TEST_F(KernelVideo, ProgressCellsShadeAndRestoreTheirEdges) {
  ASSERT_EQ(OpenBootGraphics(), EFI_SUCCESS);
  GetVideoInfo();
  // ProgressInit saves the pixels under the cells, so the screen has to hold its final background
  // first.
  FillRect(0, 0, Width(), Height());
  std::vector<UINT8> samples(kProgressSampleBytes);
  ProgressInit(samples.data(), samples.size());
  // The cells repeat every 10 pixels, so left + 3 + 10 * n lies inside cell n. The last one
  // probed, at 183, is cell 18.
  const uint32_t left = Width() - 190, top = Height() - 97;
  auto grey = [&](uint32_t x, uint32_t y) { return Pixel(x, y) & 0xFF; };
  EXPECT_EQ(grey(left + 3, top + 8), 174u) << "first cell";
  EXPECT_EQ(grey(left + 13, top + 8), 92u) << "second cell";
  EXPECT_EQ(grey(left + 183, top + 8), 92u) << "last cell";
  EXPECT_EQ(Pixel(left + 7, top + 8), kGrey) << "between cells";
  EXPECT_EQ(Pixel(left, top), kGrey) << "uncovered corner";
  for (UINT8 s : samples) ASSERT_EQ(s, 0xBF);
  // Edge column: coverage 120 over the saved grey.
  EXPECT_EQ(grey(left + 10, top + 8), (120u * 92 + 135u * 0xBF + 255) / 255);

  // With a count of 3, cells 0 to 2 are done, cell 3 is the current one and later cells keep their
  // shade.
  ProgressUpdate(samples.data(), samples.size(), 0, 3);
  EXPECT_EQ(grey(left + 3, top + 8), 230u);
  EXPECT_EQ(grey(left + 23, top + 8), 230u);
  EXPECT_EQ(grey(left + 33, top + 8), 174u) << "the cell at the count";
  EXPECT_EQ(grey(left + 43, top + 8), 92u) << "later cells untouched";
  // Blending again over the 145 already on screen would give 159. Using the saved 191 gives 184,
  // so repeated updates do not darken the edges.
  EXPECT_EQ(grey(left + 30, top + 8), (120u * 174 + 135u * 0xBF + 255) / 255) << "edges blend with the saved screen";
}

// A row whose byte count passes 32 bits: from the GOP (pixels per scan line) it describes no frame buffer; from
// the frame-buffer description (a width that wraps when counted in bytes) it is no screen to draw cells on.
TEST_F(KernelVideo, RowsOfMoreThanFourGigabytesGetNoProgressCells) {
  constexpr uint32_t kWide = 0x40000001;  // x 4 bytes is 4 in 32 bits
  std::vector<UINT8> samples(kProgressSampleBytes, 0x33);
  // Only the description changes; the buffer was created for 1024 x 768. Width() now returns
  // kWide, so BoxNotEqual must not be used from here on.
  display_->Info.HorizontalResolution = kWide;
  display_->Info.PixelsPerScanLine = kWide;
  ASSERT_EQ(OpenBootGraphics(), EFI_SUCCESS);
  EXPECT_EQ(GetVideoInfo(), EFI_NOT_FOUND);
  EXPECT_EQ(gBootScreen.FrameBufferBase, 0u);
  ProgressInit(samples.data(), samples.size());
  // The samples were filled with 0x33 beforehand, so any saved pixel would show.
  EXPECT_EQ(samples, std::vector<UINT8>(kProgressSampleBytes, 0x33));

  ResetGraphicsState();
  // Real memory stands behind this description, so a cell drawn by mistake would be seen in rows.
  // Counted in 32 bits, the width comes to 4 bytes and would seem to fit the stated row length.
  std::vector<uint32_t> rows(768, 0x11111111);  // 768 rows of 4 bytes, as described
  ASSERT_EQ(simfw::InstallFrameBufferInfo(reinterpret_cast<uintptr_t>(rows.data()), uint32_t(rows.size() * 4), 4, kWide,
                                          768, 32),
            EFI_SUCCESS);
  // The description itself is accepted here, so it is left to ProgressInit to refuse the screen.
  ASSERT_EQ(GetVideoInfo(), EFI_SUCCESS);
  ProgressInit(samples.data(), samples.size());
  EXPECT_EQ(samples, std::vector<UINT8>(kProgressSampleBytes, 0x33));
  EXPECT_EQ(rows, std::vector<uint32_t>(768, 0x11111111));
}

}  // namespace
