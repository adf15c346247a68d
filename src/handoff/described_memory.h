// Whether an address range taken from outside input (a variable) lies in memory the firmware describes, before
// the loader reads or copies it.
#pragma once

#include "efi/types.h"

// True when every byte of [start, start + length) lies in some descriptor of the firmware's current memory
// map. False for a zero length, a range that wraps, no boot services, or a map that cannot be read.
bool IsDescribedMemory(UINT64 start, UINT64 length);
