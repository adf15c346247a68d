/*
 * Installs the shared audio devices on simfw's boot services and hands them two callbacks, which
 * turn each sound and beep into a successful call-log record. A beep's source string picks its
 * service name.
 */
#include "sim/audio_protocols.h"

#include <cstring>

#include "common/audio_device.h"
#include "sim/simfw.h"

namespace simfw {
namespace {

void Played(const CHAR8 *name, UINTN size, UINT32 milliseconds) {
  LogCall("HdAudio.Play", {size, milliseconds}, EFI_SUCCESS, name);
}

void Beeped(const CHAR8 *source, UINT32 count, UINT32 tone, UINT32 duration) {
  LogCall(strcmp(source, "audio") == 0 ? "HdAudio.Beep" : "BeepGen.Beep", {count, tone, duration}, EFI_SUCCESS);
}

constexpr AudioDeviceLog kLog = {Played, Beeped};

}  // namespace

EFI_STATUS InstallAudio() { return InstallAudioDevices(BootServices(), &kLog); }

}  // namespace simfw
