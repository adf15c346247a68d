/*
 * Simulates pointing devices behind the simple-pointer protocol. Input comes in through
 * PointerInput, directly or from the clock callbacks that ScriptPointer schedules, and gathers in
 * a per-device record until a GetState call drains it. The records share one list that the reset
 * hook empties, and the harness names a device by the handle it got at installation.
 */
#include "sim/pointer_devices.h"

#include <memory>

#include "sim/simfw.h"

namespace simfw {
namespace {

struct SimPointer {
  EFI_SIMPLE_POINTER_PROTOCOL protocol;  // first, so that This is the device
  EFI_SIMPLE_POINTER_MODE mode;
  EFI_HANDLE handle = nullptr;
  int32_t dx = 0, dy = 0;
  bool left = false, right = false;
  bool changed = false;
  bool unsupported = false;
  uint64_t reads = 0;
};

std::vector<std::unique_ptr<SimPointer>> &Devices() {
  static std::vector<std::unique_ptr<SimPointer>> devices;
  static bool hooked = false;
  // The flag is set before registering, so the callback's own call to Devices() does not add a
  // second hook.
  if (!hooked) {
    hooked = true;
    OnReset([] { Devices().clear(); });
  }
  return devices;
}

SimPointer *Find(EFI_HANDLE handle) {
  for (auto &d : Devices())
    if (d->handle == handle) return d.get();
  return nullptr;
}

EFI_STATUS EFIAPI PointerReset(EFI_SIMPLE_POINTER_PROTOCOL *self, BOOLEAN) {
  if (!self) return EFI_INVALID_PARAMETER;
  SimPointer *d = reinterpret_cast<SimPointer *>(self);
  d->dx = d->dy = 0;
  d->changed = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PointerGetState(EFI_SIMPLE_POINTER_PROTOCOL *self, EFI_SIMPLE_POINTER_STATE *state) {
  if (!self || !state) return EFI_INVALID_PARAMETER;
  SimPointer *d = reinterpret_cast<SimPointer *>(self);
  // Counted before the checks below, so polls answered with EFI_UNSUPPORTED or EFI_NOT_READY count
  // too.
  d->reads++;
  if (d->unsupported) return EFI_UNSUPPORTED;
  if (!d->changed) return EFI_NOT_READY;
  *state = {};
  state->RelativeMovementX = d->dx;
  state->RelativeMovementY = d->dy;
  state->LeftButton = d->left;
  state->RightButton = d->right;
  // Motion is handed out once, while the buttons keep their state. Inputs of 3 and 4 counts before
  // a read give 7, and an immediate second read gives EFI_NOT_READY.
  d->dx = d->dy = 0;
  d->changed = false;
  return EFI_SUCCESS;
}

}  // namespace

EFI_HANDLE InstallPointerDevice(uint64_t resolution_x, uint64_t resolution_y) {
  auto device = std::make_unique<SimPointer>();
  device->mode = {resolution_x, resolution_y, 0, true, true};
  // The protocol points into its own heap record, which stays put when the list grows.
  device->protocol = {PointerReset, PointerGetState, nullptr, &device->mode};
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(BootServices()->InstallProtocolInterface(&handle, &EFI_SIMPLE_POINTER_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                         &device->protocol)))
    return nullptr;
  device->handle = handle;
  Devices().push_back(std::move(device));
  return handle;
}

void PointerInput(EFI_HANDLE handle, int32_t dx, int32_t dy, bool left, bool right) {
  SimPointer *d = Find(handle);
  if (!d) return;
  d->dx += dx;
  d->dy += dy;
  d->left = left;
  d->right = right;
  d->changed = true;
}

void ScriptPointer(EFI_HANDLE handle, const std::vector<PointerStep> &steps) {
  // Steps capture the handle, not the record, so one that comes due after removal finds no device.
  for (const PointerStep &step : steps)
    ScheduleAt(step.at_us * 1000, [handle, step] { PointerInput(handle, step.dx, step.dy, step.left, step.right); });
}

void SetPointerUnsupported(EFI_HANDLE handle, bool unsupported) {
  if (SimPointer *d = Find(handle)) d->unsupported = unsupported;
}

void RemovePointerDevice(EFI_HANDLE handle) {
  SimPointer *d = Find(handle);
  if (!d) return;
  BootServices()->UninstallProtocolInterface(handle, &EFI_SIMPLE_POINTER_PROTOCOL_GUID, &d->protocol);
  // The record stays until the next machine: the loader may still hold the pointer from its last refresh.
  d->handle = nullptr;
}

uint64_t PointerReads(EFI_HANDLE handle) {
  SimPointer *d = Find(handle);
  return d ? d->reads : 0;
}

}  // namespace simfw
