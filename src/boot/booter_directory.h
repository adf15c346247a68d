// The booter directories a booter-managed volume keeps its copies of the boot files in: "com.orvel.boot.R",
// ".P" and ".S", used in turn as a ring (R, then P, then S, then R again).
#pragma once

#include "efi/simple_file_system.h"

// Opens the three directories read-only on `root` and keeps the current one: of two present, the later in the
// ring; of three, R, with a warning on the console. The others are closed. EFI_NOT_FOUND when none exists.
EFI_STATUS SelectBooterDirectory(EFI_FILE_PROTOCOL *root, EFI_FILE_PROTOCOL **chosen);
