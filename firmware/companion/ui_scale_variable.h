// "UIScale" on standard firmware: the companion sets it from the console's graphics mode before it starts the
// loader (common/display_density.h has the rule).
#pragma once

#include "efi/system_table.h"

void SetUIScaleFromGraphicsMode(EFI_SYSTEM_TABLE *st);
