// The maker's display protocols on simfw: console connect and graphics configuration (calls recorded for
// tests), frame-buffer information for a display without GOP, and the active EDID of the built-in panel.
#pragma once

#include <cstdint>
#include <vector>

#include "efi/types.h"

namespace simfw {

// Installs the console-connect protocol on a fresh handle; each service counts its calls.
EFI_STATUS InstallConsoleConnect();
int ConnectAllCalls();
int ConnectDisplayCalls();

struct GammaCall {
  uint32_t request = 0;
  uint32_t entries = 0;
  std::vector<uint16_t> tables[3];  // empty when the call passed no tables
  uint64_t time_us = 0;
};
// Installs the graphics-configuration protocol; its gamma service records every call.
EFI_STATUS InstallGraphicsConfig();
const std::vector<GammaCall> &GammaCalls();

// Installs the frame-buffer-information protocol answering these values.
EFI_STATUS InstallFrameBufferInfo(uint64_t base, uint32_t size, uint32_t bytes_per_row, uint32_t width,
                                  uint32_t height, uint32_t bits_per_pixel);

// A 128-byte EDID base block for the manufacturer id (as stored, big-endian), product code and serial.
std::vector<uint8_t> MakeEdid(uint16_t vendor, uint16_t product, uint32_t serial);
// Installs the active-EDID protocol holding a copy of the bytes.
EFI_STATUS InstallEdidActive(const std::vector<uint8_t> &edid);

}  // namespace simfw
