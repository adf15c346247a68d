// The machine description on the ESP (\EFI\velmar\machine.plist): what this machine looks like to the loader.
// Every key is optional; unknown keys are reported and ignored.
#pragma once

#include "efi/system_table.h"

struct MachineBoot {
  UINT32 Partition;       // GPT number of the volume to boot; 0: the first FAT volume after the ESP with the loader
  CHAR16 *Path;           // null: the default loader path
  CHAR16 *Options;        // null: no load options
  UINT32 OptionsSize;     // bytes, with the NUL
  bool Network;           // the loader comes from the network boot server, not a volume (default: when the
                          // companion came from there)
  UINT64 EventProtocolRevision;  // 0: the revision-6 stub; else the usable event protocol at this revision
};

struct NetworkDevice;

inline constexpr const CHAR16 *kMachineDescriptionPath = u"\\EFI\\velmar\\machine.plist";

// Reads the description from the companion's own volume (or, with `network`, from the boot server, at the same
// path under its root) and sets the machine up: variables, SMC values, held
// keys, console mode, theme colour and recovery policy, then the boot choice. EFI_NOT_FOUND when there is no
// description (the machine keeps its defaults); EFI_VOLUME_CORRUPTED when it cannot be parsed.
// On a network boot the description's Boot.NetworkHolds (names of served files) become holds of `network`.
// "ReportAtExit" names variables reported at ExitBootServices; "InstallAsDriver" (a file on the companion's
// volume) writes the driver load option that starts it as a firmware driver on every later start. `as_driver`:
// started so, the companion leaves the variables as the store has them and writes no driver option.
EFI_STATUS ApplyMachineDescription(EFI_HANDLE companion_image, EFI_SYSTEM_TABLE *st, NetworkDevice *network,
                                   MachineBoot *boot, bool as_driver = false);
