// The small platform steps of the entry point: EPID provisioning, telling the firmware who boots, repairing the
// platform identity variables, and the background colour.
#pragma once

#include "efi/types.h"

// Boards whose EPID needs provisioning, and boards whose PCI devices are quiesced before the hand-off. Matched
// by exact equality; null matches nothing.
bool BoardNeedsEpidProvisioning(const CHAR8 *board_id);
bool BoardQuiescesDevices(const CHAR8 *board_id);

// On a board of the EPID list without the "epid_provisioned" variable, asks the firmware to connect all
// drivers, which provisions it.
void ProvisionEpidIfNeeded(const CHAR8 *board_id);
// Tells the firmware's OS-information protocol the system's name and, from revision 2, its vendor.
void AnnounceOperatingSystem();
// On firmware whose ROM lacks the maker's signature, restores a missing "ROM" from the ROM identifier and a
// missing "MLB" from the newest board-serial slot in the ROM.
void RepairPlatformIdentity();
// The boot screen's background: the theme protocol's colour, else the configuration's "Background Color",
// else the current one; black when there is no theme protocol. Sets kBootBlackBackground for black.
void LoadBackgroundColor();
