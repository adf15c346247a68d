// The graphics output protocol of simfw's display.
#include "sim/frame_buffer.h"

#include <algorithm>
#include <cstring>

#include "efi/device_path.h"
#include "sim/block_device.h"
#include "sim/png_writer.h"
#include "sim/simfw.h"

namespace {

// The display that snapshots save: the newest one, forgotten when the machine is rebuilt.
SimFrameBuffer *gNewest = nullptr;

constexpr uint32_t kRowAlignPixels = 32;  // rows padded to 128 bytes, as display engines want them
constexpr uint32_t kPanelAdr = 0x80010400;  // ACPI _ADR: scheme bit, detectable, internal flat panel, index 0

// Pixels per row, rounded up to a multiple of 32. A width of 1366 gives (1366 + 31) / 32 = 43
// blocks, so 1376; 1920 stays 1920.
uint32_t StrideFor(uint32_t width) { return (width + kRowAlignPixels - 1) / kRowAlignPixels * kRowAlignPixels; }

uint32_t *Pixels(const SimFrameBuffer &d) { return reinterpret_cast<uint32_t *>(d.Mode.FrameBufferBase); }

// Gets from the protocol pointer to the display through the SimGopInstance around it. This relies
// on the protocol sitting at the start of that struct.
SimFrameBuffer *Owner(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) {
  return This ? reinterpret_cast<SimGopInstance *>(This)->Owner : nullptr;
}

// Describes a mode without selecting it, so QueryMode and Select report the same stride and
// format.
void FillInfo(const SimFrameBufferMode &m, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  *info = {};
  info->Version = 0;
  info->HorizontalResolution = m.Width;
  info->VerticalResolution = m.Height;
  info->PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  info->PixelsPerScanLine = StrideFor(m.Width);
}

// Makes a mode current. The caller must have checked the index, and the frame buffer must already
// be reserved, as the new mode's pixels are cleared through its base address.
void Select(SimFrameBuffer &d, uint32_t mode) {
  FillInfo(d.Modes[mode], &d.Info);
  d.Mode.Mode = mode;
  // Counts the padding at the end of each row, at 4 bytes a pixel. It never exceeds the reserved
  // memory, which is sized for the largest mode.
  d.Mode.FrameBufferSize = static_cast<UINTN>(d.Info.PixelsPerScanLine) * d.Info.VerticalResolution * 4;
  std::memset(Pixels(d), 0, d.Mode.FrameBufferSize);  // a mode change leaves a black screen
}

EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  SimFrameBuffer *d = Owner(This);
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  // MaxMode is the length of Modes, so this check also guards the index below.
  if (d && SizeOfInfo && Info && ModeNumber < d->Mode.MaxMode) {
    // The caller frees the record with FreePool.
    void *record = nullptr;
    status = simfw::BootServices()->AllocatePool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &record);
    if (status == EFI_SUCCESS) {
      FillInfo(d->Modes[ModeNumber], static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(record));
      *Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(record);
      *SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
    }
  }
  simfw::LogCall("Gop.QueryMode", {ModeNumber}, status);
  return status;
}

EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  SimFrameBuffer *d = Owner(This);
  // A missing display is a bad parameter, while an unknown mode number is unsupported. The current
  // mode and picture stay as they are in both cases.
  EFI_STATUS status = !d ? EFI_INVALID_PARAMETER : ModeNumber >= d->Mode.MaxMode ? EFI_UNSUPPORTED : EFI_SUCCESS;
  if (status == EFI_SUCCESS) Select(*d, ModeNumber);
  simfw::LogCall("Gop.SetMode", {ModeNumber}, status);
  return status;
}

// Tests a rectangle without adding, so huge coordinates cannot wrap around. On a width of 800, x
// 700 with w 100 fits and w 101 does not.
bool Inside(uint64_t x, uint64_t y, uint64_t w, uint64_t h, uint64_t width, uint64_t height) {
  return x <= width && w <= width - x && y <= height && h <= height - y;
}

// Carries out one block transfer after checking it, so a refused call changes no pixel. Screen
// rectangles are checked against the visible size, not the padded stride.
EFI_STATUS DoBlt(SimFrameBuffer &d, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION op,
                 UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w, UINTN h, UINTN delta) {
  if (op >= EfiGraphicsOutputBltOperationMax || w == 0 || h == 0) return EFI_INVALID_PARAMETER;
  if (op != EfiBltVideoToVideo && !buffer) return EFI_INVALID_PARAMETER;
  // Keeps w * 4 from overflowing UINTN.
  if (w > (~UINTN{0} >> 2)) return EFI_INVALID_PARAMETER;
  // Delta is the buffer's row length in bytes. 0 means rows of exactly w pixels, which suits a
  // buffer holding just the rectangle.
  if (delta == 0) delta = w * 4;
  const uint32_t width = d.Info.HorizontalResolution, height = d.Info.VerticalResolution;
  const uint32_t stride = d.Info.PixelsPerScanLine;
  uint32_t *screen = Pixels(d);
  uint8_t *bytes = reinterpret_cast<uint8_t *>(buffer);
  switch (op) {
    case EfiBltVideoFill: {
      if (!Inside(dx, dy, w, h, width, height)) return EFI_INVALID_PARAMETER;
      uint32_t value;
      // A fill reads only the first pixel of the buffer.
      std::memcpy(&value, buffer, 4);
      for (UINTN y = 0; y < h; y++)
        for (UINTN x = 0; x < w; x++) screen[(dy + y) * stride + dx + x] = value;
      return EFI_SUCCESS;
    }
    // Here the destination coordinates are a position in the buffer, so dy rows and dx pixels are
    // skipped there, while the source is on the screen.
    case EfiBltVideoToBltBuffer:
      if (!Inside(sx, sy, w, h, width, height)) return EFI_INVALID_PARAMETER;
      for (UINTN y = 0; y < h; y++)
        std::memcpy(bytes + (dy + y) * delta + dx * 4, &screen[(sy + y) * stride + sx], w * 4);
      return EFI_SUCCESS;
    // The reverse case: the source coordinates select the part of the buffer to draw. Rows step by
    // delta in the buffer and by stride on the screen.
    case EfiBltBufferToVideo:
      if (!Inside(dx, dy, w, h, width, height)) return EFI_INVALID_PARAMETER;
      for (UINTN y = 0; y < h; y++)
        std::memcpy(&screen[(dy + y) * stride + dx], bytes + (sy + y) * delta + sx * 4, w * 4);
      return EFI_SUCCESS;
    case EfiBltVideoToVideo: {
      if (!Inside(sx, sy, w, h, width, height) || !Inside(dx, dy, w, h, width, height)) return EFI_INVALID_PARAMETER;
      // Overlapping rectangles: copy rows in the order that reads each row before it is overwritten.
      bool upward = dy > sy;
      for (UINTN k = 0; k < h; k++) {
        // Moving down by one with sy 0, dy 1 and h 3 copies row 2 to 3, then 1 to 2, then 0 to 1.
        // From the top, row 0 would be repeated. memmove covers overlap within a row.
        UINTN y = upward ? h - 1 - k : k;
        std::memmove(&screen[(dy + y) * stride + dx], &screen[(sy + y) * stride + sx], w * 4);
      }
      return EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                      UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  SimFrameBuffer *d = Owner(This);
  EFI_STATUS status = d ? DoBlt(*d, BltBuffer, BltOperation, SourceX, SourceY, DestinationX, DestinationY, Width,
                                Height, Delta)
                        : EFI_INVALID_PARAMETER;
  simfw::LogCall("Gop.Blt", {BltOperation, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta}, status);
  return status;
}

}  // namespace

SimFrameBuffer::~SimFrameBuffer() {
  // Only the newest display clears the pointer, so destroying an older one leaves snapshots
  // working.
  if (gNewest == this) gNewest = nullptr;
}

// Builds a display with its modes, memory, protocol and device path, but does not install it. It
// returns null, with a reason in error if given, when the size is unusable or memory runs out.
std::unique_ptr<SimFrameBuffer> SimFrameBufferCreate(uint32_t width, uint32_t height, std::string *error) {
  if (width == 0 || height == 0 || width > 8192 || height > 8192) {
    if (error) *error = "display size " + std::to_string(width) + "x" + std::to_string(height) + " is not usable";
    return nullptr;
  }
  // The reset hook is registered once for the whole process, however many displays are created.
  static bool hooked = false;
  if (!hooked) {
    simfw::OnReset([] { gNewest = nullptr; });
    hooked = true;
  }
  auto d = std::make_unique<SimFrameBuffer>();
  d->Modes.assign(std::begin(kSimDisplayModes), std::end(kSimDisplayModes));
  uint32_t start = 0;
  while (start < d->Modes.size() && (d->Modes[start].Width != width || d->Modes[start].Height != height)) start++;
  // A size missing from the standard list is added as a last mode, so start is always a valid
  // index.
  if (start == d->Modes.size()) d->Modes.push_back({width, height});
  // Memory is reserved once for the largest mode, not just the starting one, so that SetMode can
  // switch without moving the frame buffer.
  uint64_t largest = 0;
  for (const SimFrameBufferMode &m : d->Modes)
    largest = std::max<uint64_t>(largest, static_cast<uint64_t>(StrideFor(m.Width)) * m.Height * 4);
  // Rounds up to whole pages: 800x600 needs 1,920,000 bytes, which is 468.75 pages of 4096, so
  // 469.
  uint64_t pages = (largest + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  // Device memory, as a graphics aperture is: not in the memory map, below 4 GiB for the kernel's 32-bit fields.
  uint64_t base = simfw::ReserveFirmwareMemory(EfiMemoryMappedIO, pages, EFI_MEMORY_UC | EFI_MEMORY_WC, false);
  if (base == 0) {
    if (error) *error = "no room in the arena for a frame buffer of " + std::to_string(pages) + " pages";
    return nullptr;
  }
  d->Capacity = pages * EFI_PAGE_SIZE;
  d->Mode.MaxMode = static_cast<UINT32>(d->Modes.size());
  // Points into the display itself, as do Gop.Protocol.Mode and Gop.Owner, so the object must stay
  // at this address.
  d->Mode.Info = &d->Info;
  d->Mode.SizeOfInfo = sizeof d->Info;
  d->Mode.FrameBufferBase = base;
  // Must follow the setting of FrameBufferBase, because Select clears the screen through it.
  Select(*d, start);
  d->Gop.Protocol.QueryMode = QueryMode;
  d->Gop.Protocol.SetMode = SetMode;
  d->Gop.Protocol.Blt = Blt;
  d->Gop.Protocol.Mode = &d->Mode;
  d->Gop.Owner = d.get();
  const uint32_t acpi[2] = {EISA_PNP_ID(0x0A03), 0};
  // The path runs from the ACPI root through the PCI function to the panel, and the end node must
  // come last.
  SimDevicePathAppendNode(&d->DevicePath, ACPI_DEVICE_PATH, ACPI_DP, acpi, sizeof acpi);
  const uint8_t pci[2] = {0x0, 0x2};  // function, device
  SimDevicePathAppendNode(&d->DevicePath, HARDWARE_DEVICE_PATH, HW_PCI_DP, pci, sizeof pci);
  SimDevicePathAppendNode(&d->DevicePath, ACPI_DEVICE_PATH, ACPI_ADR_DP, &kPanelAdr, sizeof kPanelAdr);
  SimDevicePathAppendEnd(&d->DevicePath);
  // Set only after everything that can fail, so a failed creation leaves the earlier display as
  // the one to save.
  gNewest = d.get();
  return d;
}

// The installed interfaces point into the display, so it must live as long as they are in use.
EFI_STATUS SimFrameBufferInstall(EFI_BOOT_SERVICES *bs, SimFrameBuffer *display) {
  if (!bs || !display) return EFI_INVALID_PARAMETER;
  return bs->InstallMultipleProtocolInterfaces(&display->Handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                               &display->Gop.Protocol, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                               display->DevicePath.data(), nullptr);
}

uint32_t SimFrameBufferPixel(const SimFrameBuffer &d, uint32_t x, uint32_t y) {
  // Outside the visible area the result is 0, the same as a black pixel.
  if (x >= d.Info.HorizontalResolution || y >= d.Info.VerticalResolution) return 0;
  // Rows are found by the padded stride, not the width. The mask drops the reserved byte, leaving
  // 0xRRGGBB.
  return Pixels(d)[static_cast<size_t>(y) * d.Info.PixelsPerScanLine + x] & 0xFFFFFF;
}

bool SaveFrameBufferPng(const SimFrameBuffer &d, const std::string &path, std::string *error) {
  // The stride goes along with the width because rows in memory are padded.
  return WritePngBgrx(path, Pixels(d), d.Info.HorizontalResolution, d.Info.VerticalResolution, d.Info.PixelsPerScanLine,
                      error);
}

bool SaveFrameBufferPng(const std::string &path, std::string *error) {
  if (!gNewest) {
    if (error) *error = "the machine has no display";
    return false;
  }
  return SaveFrameBufferPng(*gNewest, path, error);
}
