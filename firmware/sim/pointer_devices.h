// simfw's pointing devices: simple-pointer protocol instances whose motion and buttons are scripted on the
// virtual clock.
#pragma once

#include <cstdint>
#include <vector>

#include "efi/simple_pointer.h"
#include "efi/types.h"

namespace simfw {

struct PointerStep {
  uint64_t at_us = 0;
  int32_t dx = 0, dy = 0;  // counts added to the motion not yet read
  bool left = false, right = false;  // buttons from this moment on
};

// A new device on its own handle with the resolutions (counts per millimetre) of its axes.
EFI_HANDLE InstallPointerDevice(uint64_t resolution_x = 1, uint64_t resolution_y = 1);
// The steps happen at their times; each adds motion and sets the buttons.
void ScriptPointer(EFI_HANDLE device, const std::vector<PointerStep> &steps);
// Right now: motion and buttons.
void PointerInput(EFI_HANDLE device, int32_t dx, int32_t dy, bool left, bool right);
// GetState answers EFI_UNSUPPORTED from now on.
void SetPointerUnsupported(EFI_HANDLE device, bool unsupported);
// Uninstalls the device's protocol (the device goes away).
void RemovePointerDevice(EFI_HANDLE device);
// GetState calls so far on the device.
uint64_t PointerReads(EFI_HANDLE device);

}  // namespace simfw
