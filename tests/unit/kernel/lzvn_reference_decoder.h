// The reference LZVN decoder: the loader's decoder as it was before its fast loop was reworked.
#pragma once

#include "efi/types.h"

// Same contract as DecompressLZVN.
UINTN ReferenceDecompressLZVN(UINT8 *destination, UINTN destinationCapacity, const UINT8 *source,
                              UINTN sourceLength);
