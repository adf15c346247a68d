// Adler-32, the checksum of a kernel cache's expanded image.
#pragma once

#include "efi/types.h"

// The standard Adler-32 (modulus 65521, A from 1, B from 0, result B * 65536 + A) of length bytes; 1 for none.
UINT32 Adler32(const UINT8 *data, UINTN length);
