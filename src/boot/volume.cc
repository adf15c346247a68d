// The boot volume is not opened yet.
#include "boot/volume.h"

void OpenVolume() {}
