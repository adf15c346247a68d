// What changes on the companion's machine while the loader runs: SMC values on a schedule (the battery
// draining, the lid closing) and the audio devices, whose sounds and beeps are reported on the console
// ("companion: sound NAME (N ms)"), which the harness reads on the serial port.
#pragma once

#include "efi/system_table.h"
#include "lib/plist.h"

// Reads "SMCSchedule" (an array of {At: milliseconds from now, SMC: {key: data}}) and arms a timer that puts
// each change into the SMC store when its time comes. Malformed entries are reported and skipped.
void ApplySmcSchedule(EFI_BOOT_SERVICES *bs, const PlistNode *schedule);

// Installs the HD-audio protocol and the beep generator.
void InstallCompanionAudio(EFI_BOOT_SERVICES *bs);
