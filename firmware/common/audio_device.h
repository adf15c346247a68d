// The maker's audio devices for machines that lack them: an HD-audio protocol that "plays" a recording for as
// long as it lasts (its completion event is signalled by a firmware timer when that time is up) and a beep
// generator. Nothing is heard: every sound and beep is reported to the machine's log function, so that a
// test sees what the loader played and in which order.
#pragma once

#include "efi/system_table.h"
#include "platform/beep_gen.h"
#include "platform/hd_audio.h"

// What a recording says about itself: a RIFF/WAVE file's length in milliseconds (from its data chunk and
// byte rate) and the title of its INFO list ("INAM"), when it has one.
struct WaveInfo {
  UINT32 milliseconds;
  CHAR8 name[64];  // NUL-terminated; empty when the file names nothing
};
// False for data that is not a well-formed RIFF/WAVE file; every chunk is checked against the data's size.
bool ReadWaveInfo(const void *data, UINTN size, WaveInfo *info);

// The length the device gives a recording it cannot read.
constexpr UINT32 kAudioUnreadableMs = 100;

// Reports of the devices: a recording began (name, or "?" when unnamed; its length), or beeps were made
// (`source` is "audio" or "beepgen").
struct AudioDeviceLog {
  void (*played)(const CHAR8 *name, UINTN size, UINT32 milliseconds);
  void (*beeped)(const CHAR8 *source, UINT32 count, UINT32 tone, UINT32 duration);
};

// Installs both protocols on new handles. Play refuses a null sound or size with EFI_INVALID_PARAMETER and a
// second sound while one plays with EFI_NOT_READY; Beep's reserved word must be 0.
EFI_STATUS InstallAudioDevices(EFI_BOOT_SERVICES *bs, const AudioDeviceLog *log);
