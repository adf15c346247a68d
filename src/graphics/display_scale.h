// Double density: the "UIScale" firmware variable picks the 2X images and doubles the animation offset.
#pragma once

#include "efi/types.h"

// Reads "UIScale" (1 byte, firmware namespace): double density when it is 2 or more, otherwise (or when it
// cannot be read) single.
void ApplyDisplayScale();
bool DoubleDensity();
// For tests and the login window, which choose the scale themselves.
void SetDoubleDensity(bool on);
