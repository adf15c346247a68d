// The display: a graphics output protocol over a linear frame buffer inside simfw's RAM arena, with the modes
// of the panels the loader meets, block transfers of every kind, and snapshots saved as PNG.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efi/graphics_output.h"
#include "efi/system_table.h"

struct SimFrameBuffer;
struct SimGopInstance {
  EFI_GRAPHICS_OUTPUT_PROTOCOL Protocol;
  SimFrameBuffer *Owner;
};

struct SimFrameBufferMode {
  uint32_t Width;
  uint32_t Height;
};

struct SimFrameBuffer {
  SimGopInstance Gop{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info{};  // of the current mode
  std::vector<SimFrameBufferMode> Modes;
  uint64_t Capacity = 0;  // bytes reserved at Mode.FrameBufferBase, enough for the largest mode
  std::vector<uint8_t> DevicePath;
  EFI_HANDLE Handle = nullptr;
  ~SimFrameBuffer();
};

// The modes every display offers; 1024 x 768 is the one a machine starts in unless told otherwise.
inline constexpr SimFrameBufferMode kSimDisplayModes[] = {{1024, 768}, {1280, 800}, {1440, 900}, {2880, 1800}};

// A display starting in `width` x `height` (added to the modes when it is not one of them), its frame buffer
// reserved as device memory in the arena of the current machine (simfw::Reset must have run). The screen starts
// black. Null with `error` set when the size is unusable or the arena has no room. The newest display is the one
// SaveFrameBufferPng saves.
std::unique_ptr<SimFrameBuffer> SimFrameBufferCreate(uint32_t width, uint32_t height, std::string *error);
// Installs the graphics output protocol and PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010400) on a new handle.
EFI_STATUS SimFrameBufferInstall(EFI_BOOT_SERVICES *bs, SimFrameBuffer *display);

// The pixel at (x, y) of the current mode as 0x00RRGGBB.
uint32_t SimFrameBufferPixel(const SimFrameBuffer &display, uint32_t x, uint32_t y);
// Saves the visible screen of `display` (or of the newest display) as a PNG file.
bool SaveFrameBufferPng(const SimFrameBuffer &display, const std::string &path, std::string *error = nullptr);
bool SaveFrameBufferPng(const std::string &path, std::string *error = nullptr);
