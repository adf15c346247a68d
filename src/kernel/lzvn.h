// LZVN: a byte-oriented LZ77 coder whose every instruction starts with one opcode byte.
#pragma once

#include "efi/types.h"

// Expands source into destination and returns the number of bytes written. Returns 0 when the stream is
// malformed (an undefined opcode, a match reaching back before the start of the output, an instruction ending
// less than 8 bytes before the end of the source) or when either buffer is shorter than 8 bytes or null.
// Decoding stops at once when the output reaches destinationCapacity, which is then returned. Nothing outside
// either buffer is read or written.
UINTN DecompressLZVN(UINT8 *destination, UINTN destinationCapacity, const UINT8 *source, UINTN sourceLength);
