/*
 * Holds one flag, single density until set, that the image names and the animation offset read
 * through DoubleDensity.
 */
#include "graphics/display_scale.h"

#include "boot/boot_globals.h"
#include "platform/settings.h"

namespace {
constinit bool gDoubleDensity = false;
}

void ApplyDisplayScale() {
  UINT8 scale = 0;
  UINTN size = sizeof(scale);
  EFI_STATUS status = gBoot.RuntimeServices->GetVariable(u"UIScale",
                                                         &kOrvelFirmwareVariableGuid, nullptr, &size, &scale);
  // A failed read also clears a flag set earlier.
  gDoubleDensity = !EFI_ERROR(status) && size == 1 && scale >= 2;
}

bool DoubleDensity() { return gDoubleDensity; }
void SetDoubleDensity(bool on) { gDoubleDensity = on; }
