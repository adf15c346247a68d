// An event protocol at revision 6: present, so the loader knows where input comes from, but too old to use,
// so the loader installs its own polling service over the pointer devices and the key state.
#pragma once

#include "efi/system_table.h"
#include "platform/event_protocol.h"

constexpr UINT64 kEventProtocolStubRevision = 6;

EFI_STATUS InstallEventProtocolStub(EFI_BOOT_SERVICES *bs);
