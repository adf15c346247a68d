// The small platform steps of the entry point: EPID provisioning, telling the firmware who boots, repairing the
// platform identity variables, and the background colour.
#pragma once

#include "efi/types.h"

void ProvisionEpidIfNeeded(const CHAR8 *board_id);
void AnnounceOperatingSystem();
void RepairPlatformIdentity();
void LoadBackgroundColor();
