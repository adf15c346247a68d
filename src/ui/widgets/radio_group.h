// Radio groups: a view of kind 2 in which at most one button is selected.
#pragma once

#include "ui/drawing/view.h"

EFI_STATUS RadioGroupCreate(DUView **out, DURect frame);
// Both require a group of kind 2 (and a button of kind 1): EFI_INVALID_PARAMETER otherwise.
EFI_STATUS RadioGroupSelected(DUView *group, DUView **out);
// The previous selection returns to normal; the button becomes selected.
EFI_STATUS RadioGroupSelect(DUView *group, DUView *button);
// Forgets the button if it is the selection (it is being destroyed).
VOID RadioGroupForget(DUView *group, DUView *button);
