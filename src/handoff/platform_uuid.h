// The "platform-uuid" variable: set once from SMBIOS (or, on two models, from the firmware ROM) when neither
// the platform node nor an earlier boot provided it.
#pragma once

#include "efi/types.h"

// When "/efi/platform" has no "system-id" and the variable (boot namespace) is absent, stores the uuid
// (non-volatile, boot and runtime access). The kept SMBIOS uuid is forgotten in every case.
void StorePlatformUuid();
