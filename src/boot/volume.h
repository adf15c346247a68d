// Opening the boot volume: the loaded image, its device, the load options and the root directory (or the
// network load-file protocol).
#pragma once

#include "efi/types.h"

void OpenVolume();
