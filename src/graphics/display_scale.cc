#include "graphics/display_scale.h"

#include "lib/firmware_services.h"
#include "platform/settings.h"

namespace {
constinit bool gDoubleDensity = false;
}

void ApplyDisplayScale() {
  UINT8 scale = 0;
  UINTN size = sizeof(scale);
  EFI_STATUS status = gFirmware.RuntimeServices->GetVariable(u"UIScale",
                                                         &kOrvelFirmwareVariableGuid, nullptr, &size, &scale);
  gDoubleDensity = !EFI_ERROR(status) && size == 1 && scale >= 2;
}

bool DoubleDensity() { return gDoubleDensity; }
void SetDoubleDensity(bool on) { gDoubleDensity = on; }
