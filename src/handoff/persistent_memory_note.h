// The persistent-memory note: a block the running system asked to keep across the restart, copied into the
// kernel region at the kernel address it names.
#pragma once

#include "efi/types.h"

// The "Persistent-memory-note" variable (boot namespace), exactly 24 bytes: length, kernel address, source.
struct PersistentMemoryNote {
  UINT64 Length;
  UINT64 KernelAddress;
  UINT64 Source;
};
static_assert(sizeof(PersistentMemoryNote) == 24);

// With a note of non-zero length and source: places the block in the kernel region, copies it from the
// source, and writes the note back with the new place as its source. A block that cannot be placed, or a
// source outside the memory the firmware describes, deletes the note instead.
void CarryPersistentMemoryNote();
