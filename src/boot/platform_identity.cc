// Not done yet: the platform is taken as it is.
#include "boot/platform_identity.h"

void ProvisionEpidIfNeeded(const CHAR8 *) {}
void AnnounceOperatingSystem() {}
void RepairPlatformIdentity() {}
void LoadBackgroundColor() {}
