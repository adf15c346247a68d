#include "graphics/hibernate_splash.h"

#include "boot/boot_globals.h"
#include "diag/performance_records.h"
#include "graphics/boot_screen.h"
#include "graphics/graphics_output.h"
#include "graphics/preview_image.h"
#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"
#include "platform/graphics_config.h"
#include "ui/drawing/image_scaler.h"

namespace {

constexpr UINT8 kGreyDone = 230, kGreyCurrent = 174, kGreyWaiting = 92;

// Coverage of one cell: a bar with rounded ends (255 full, 0 untouched).
constexpr UINT8 kCellShape[kProgressCellHeight][kProgressCellWidth] = {
    {0, 0, 120, 200, 120, 0, 0},
    {40, 230, 255, 255, 255, 230, 40},
    {120, 255, 255, 255, 255, 255, 120}, {120, 255, 255, 255, 255, 255, 120},
    {120, 255, 255, 255, 255, 255, 120}, {120, 255, 255, 255, 255, 255, 120},
    {120, 255, 255, 255, 255, 255, 120}, {120, 255, 255, 255, 255, 255, 120},
    {120, 255, 255, 255, 255, 255, 120}, {120, 255, 255, 255, 255, 255, 120},
    {120, 255, 255, 255, 255, 255, 120}, {120, 255, 255, 255, 255, 255, 120},
    {120, 255, 255, 255, 255, 255, 120}, {120, 255, 255, 255, 255, 255, 120},
    {40, 230, 255, 255, 255, 230, 40},
    {0, 0, 120, 200, 120, 0, 0},
};

// Counts the soft-edge positions: 3 + 4 + 12 * 2 + 4 + 3 = 38. The assertion below ties this to
// the sample size, because DrawCell uses one sample per such position and would run into the next
// cell's samples if the two differed.
constexpr UINTN CountPartial() {
  UINTN n = 0;
  for (const auto &row : kCellShape)
    for (UINT8 c : row) n += (c != 0 && c != 255) ? 1 : 0;
  return n;
}
static_assert(CountPartial() == kProgressSamplesPerCell);

// The minimum width and height keep the unsigned subtractions in DrawCell from wrapping, and the
// last two tests keep every visible pixel inside its row and the frame buffer. The last cell ends
// at Width - 190 + 18 * 10 + 7, three pixels short of the right edge.
bool ProgressScreenUsable() {
  return gBootScreen.FrameBufferBase && (gBootScreen.BitsPerPixel == 16 || gBootScreen.BitsPerPixel == 32) &&
         gBootScreen.Width >= kProgressRight && gBootScreen.Height >= kProgressBottom &&
         gBootScreen.BytesPerRow >= static_cast<UINT64>(gBootScreen.Width) * (gBootScreen.BitsPerPixel / 8) &&
         static_cast<UINT64>(gBootScreen.BytesPerRow) * gBootScreen.Height <= gBootScreen.FrameBufferSize;
}

UINT8 *PixelAt(UINTN x, UINTN y) {
  return reinterpret_cast<UINT8 *>(gBootScreen.FrameBufferBase) + y * gBootScreen.BytesPerRow +
         x * (gBootScreen.BitsPerPixel / 8);
}

UINT8 ReadGrey(const UINT8 *p) {
  // One channel stands for the whole pixel, so a coloured background is blended as grey. Five bits
  // widen to eight by the shift: 31 becomes 248.
  if (gBootScreen.BitsPerPixel == 16) return static_cast<UINT8>((p[0] & 0x1F) << 3);
  return p[0];
}

void WriteGrey(UINT8 *p, UINT32 g) {
  if (gBootScreen.BitsPerPixel == 16) {
    // Packs the grey as 5-5-5, low byte first: 174 / 8 is 21 in each channel, giving 0x56B5.
    const UINT16 v = static_cast<UINT16>((g / 8) << 10 | (g / 8) << 5 | g / 8);
    p[0] = static_cast<UINT8>(v);
    p[1] = static_cast<UINT8>(v >> 8);
  } else {
    p[0] = p[1] = p[2] = static_cast<UINT8>(g);
  }
}

// Shades cell i in grey g; with `save` the screen under its soft edge goes into the samples first.
void DrawCell(UINT8 *samples, UINTN i, UINT32 grey, bool save) {
  const UINTN left = gBootScreen.Width - kProgressRight + i * kProgressCellSpacing;
  const UINTN top = gBootScreen.Height - kProgressBottom;
  UINT8 *sample = samples + i * kProgressSamplesPerCell;
  for (UINTN y = 0; y < kProgressCellHeight; y++) {
    for (UINTN x = 0; x < kProgressCellWidth; x++) {
      const UINT32 coverage = kCellShape[y][x];
      if (coverage == 0) continue;
      UINT8 *p = PixelAt(left + x, top + y);
      if (coverage == 255) {
        WriteGrey(p, grey);
        continue;
      }
      // Without save, the blend uses the stored sample rather than the screen, which already holds
      // the previous shade; reading it back would build up the edge with each redraw.
      if (save) *sample = ReadGrey(p);
      // Adding 255 rounds the division up: coverage 120 of grey 230 over black is 27600 / 255,
      // about 108.2, and gives 109.
      WriteGrey(p, (coverage * grey + (255 - coverage) * *sample + 255) / 255);
      sample++;
    }
  }
}

// Copies a packed 32-bit picture of the screen's size to the 32-bit screen, row by row.
void CopyToScreen(const UINT8 *picture) {
  for (UINT32 y = 0; y < gBootScreen.Height; y++)
    __builtin_memcpy(PixelAt(0, y), picture + static_cast<UINT64>(y) * gBootScreen.Width * 4, gBootScreen.Width * 4ull);
}

// Scales a packed picture to the screen with the drawing utilities' scaler. The top byte carries no colour in a
// preview; the scaler reads it as transparency, so it is cleared first. False without memory for the result.
bool ScaleToScreen(UINT8 *picture, UINT32 width, UINT32 height) {
  for (UINT64 i = 0; i < static_cast<UINT64>(width) * height; i++) picture[i * 4 + 3] = 0;
  const UINTN bytes = static_cast<UINTN>(gBootScreen.Width) * gBootScreen.Height * 4;
  const UINTN pages = (bytes + 4095) / 4096;
  EFI_PHYSICAL_ADDRESS scaled = 0;
  if (EFI_ERROR(AllocateTrackedPages(AllocateAnyPages, EfiLoaderData, pages, &scaled))) return false;
  DUPixel *out = reinterpret_cast<DUPixel *>(scaled);
  const DUSize from = {static_cast<INT32>(height), static_cast<INT32>(width)};
  const DUSize to = {static_cast<INT32>(gBootScreen.Height), static_cast<INT32>(gBootScreen.Width)};
  const bool ok = !EFI_ERROR(DUScaleImage(out, reinterpret_cast<const DUPixel *>(picture), from, to));
  if (ok) CopyToScreen(reinterpret_cast<const UINT8 *>(out));
  FreeTrackedPages(scaled, pages);
  return ok;
}

UINT32 Le32(const UINT8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<UINT32>(p[3]) << 24; }

bool ShowPreview(const UINT8 *preview, UINTN preview_size, UINT32 index, bool exact) {
  if (!preview || preview_size < 16 || gBootScreen.BitsPerPixel != 32 || !ProgressScreenUsable()) return false;
  if (static_cast<INT32>(GraphicsRestoreStatus()) < -1) return false;
  static UINT16 ramps[kPreviewRampBytes / 2];
  for (UINTN i = 0; i < 1024; i++) ramps[i] = ramps[1024 + i] = ramps[2048 + i] = static_cast<UINT16>(i * 64);
  const UINT32 width = Le32(preview + 4), height = Le32(preview + 8);
  bool shown = false;
  const bool screen_size = width == gBootScreen.Width && height == gBootScreen.Height;
  // An exact decode writes groups of 16 bytes: a frame buffer whose rows are not a multiple of 16 bytes long
  // takes the picture through temporary pages instead.
  if (screen_size && (!exact || gBootScreen.BytesPerRow % 16 == 0)) {
    shown = DecodePreviewImage(preview, preview_size, index, reinterpret_cast<UINT8 *>(gBootScreen.FrameBufferBase),
                               width, height, 4, gBootScreen.BytesPerRow, exact, true, exact ? ramps : nullptr);
  } else if (width && height && width <= 8192 && height <= 8192) {
    const UINTN row_bytes = (width + 3) / 4 * 16ull;
    const UINTN pages = (row_bytes * height + 4095) / 4096;
    EFI_PHYSICAL_ADDRESS buffer = 0;
    if (!EFI_ERROR(AllocateTrackedPages(AllocateAnyPages, EfiLoaderData, pages, &buffer))) {
      UINT8 *picture = reinterpret_cast<UINT8 *>(buffer);
      shown = DecodePreviewImage(preview, preview_size, index, picture, width, height, 4, row_bytes, exact, true,
                                 exact ? ramps : nullptr);
      if (shown) {
        // Rows of the picture are row_bytes apart; pack them for the copy.
        for (UINT32 y = 1; y < height; y++) __builtin_memmove(picture + y * 4ull * width, picture + y * row_bytes, width * 4ull);
        if (screen_size) CopyToScreen(picture);
        else shown = ScaleToScreen(picture, width, height);
      }
      FreeTrackedPages(buffer, pages);
    }
  }
  if (!shown) return false;
  ORVEL_GRAPHICS_CONFIG_PROTOCOL *config = nullptr;
  if (!EFI_ERROR(gFirmware.BootServices->LocateProtocol(&gOrvelGraphicsConfigProtocolGuid, nullptr,
                                                    reinterpret_cast<void **>(&config))) &&
      config)
    config->SetGamma(config, kGraphicsConfigGamma, 1024, ramps, ramps + 1024, ramps + 2048);
  return true;
}

}  // namespace

bool SplashPreview(const UINT8 *preview, UINTN preview_size, UINT32 index, bool exact, bool skip_connect) {
  PerfMark("Start SplashPreview");
  // This call also reads the restore status that ShowPreview tests. With skip_connect, the value
  // left by an earlier call is used, or 0 if there was none.
  if (!skip_connect) ConnectGraphics(false, true);
  PerfMark("Start OpenBootGraphics");
  EFI_STATUS status = OpenBootGraphics();
  // Must run before ShowPreview, whose checks need the frame-buffer base and row length.
  if (!EFI_ERROR(status)) GetVideoInfo();
  PerfMark("End OpenBootGraphics");
  const bool shown = !EFI_ERROR(status) && ShowPreview(preview, preview_size, index, exact);
  if (!shown && !(gBoot.BootFlags & kBootVerbose)) DrawBootGraphics(kBootGraphicsLogo);
  PerfMark("End SplashPreview");
  return shown;
}

void ProgressInit(UINT8 *samples, UINTN samples_size) {
  if (!samples || samples_size < kProgressSampleBytes || !ProgressScreenUsable()) return;
  // Call this before any cell is on the screen: a second call would save the cells' own edges as
  // background.
  for (UINTN i = 0; i < kProgressCells; i++) DrawCell(samples, i, i == 0 ? kGreyCurrent : kGreyWaiting, true);
}

void ProgressUpdate(UINT8 *samples, UINTN samples_size, UINTN first, UINTN count) {
  if (!samples || samples_size < kProgressSampleBytes || !ProgressScreenUsable()) return;
  if (count > kProgressCells - 1) count = kProgressCells - 1;
  // With first 3 and count 5, cells 3 and 4 turn 230 and cell 5 turns 174. Nothing is drawn when
  // first is above count.
  for (UINTN i = first; i <= count; i++) DrawCell(samples, i, i < count ? kGreyDone : kGreyCurrent, false);
}
