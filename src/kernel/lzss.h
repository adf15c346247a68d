// LZSS: the classic 4 KiB sliding-window coder (ring of 4096, longest match 18, references of 3 bytes and up).
#pragma once

#include "efi/types.h"

// Expands source into destination and returns the number of bytes written. The stream carries no length and no
// end marker: decoding stops when the source runs out, or at destinationCapacity, whichever comes first, so a
// result equal to the capacity says nothing about what was left over; the caller compares it with the length it
// expected. Null buffers give 0. Nothing outside either buffer is read or written.
UINTN DecompressLZSS(UINT8 *destination, UINTN destinationCapacity, const UINT8 *source, UINTN sourceLength);
