// Reads of the system management controller for the login interface: the battery keys, the lid and whether
// the machine runs on battery power. The SMC protocol is looked up on every read, so a machine that offers
// none simply answers with errors.
#pragma once

#include "efi/types.h"
#include "platform/smc_io.h"

// The key's value in `size` bytes. The protocol's status, or the lookup's (logged) when there is no SMC.
EFI_STATUS LWSmcValueForKey(SMC_KEY key, UINT32 size, VOID *buffer);
// One byte of the key: 0, or 1 (logged with the key's four characters) when it cannot be read.
UINTN LWSmcUINT8ForKey(SMC_KEY key, UINT8 *out);
// The "BATP" byte: nonzero while the machine runs on battery; 0 when it cannot be read.
UINT8 LWIsBatteryPowered();
