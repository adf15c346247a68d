// Whether the machine is one of the oldest supported models, whose beep hardware counts tone and duration in
// finer units.
#pragma once

#include "efi/types.h"

// Computed once from the platform's model name.
BOOLEAN IsEarlyModel();
// Forgets the answer (a new machine in tests).
VOID ForgetEarlyModel();
