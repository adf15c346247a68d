// The maker's event protocol at a usable revision, offered when the machine description asks for one: the loader
// then takes the firmware's input events instead of installing its own polling service. Built on the firmware's
// own services: the console's extended text input for keys and the absolute pointers (QEMU's tablet) for the
// pointer, polled by a 10 ms timer whose notification calls the registered handlers, as the maker's does.
#pragma once

#include "efi/simple_text_in.h"
#include "efi/system_table.h"
#include "platform/event_protocol.h"

constexpr UINTN kEventServiceHandlers = 32;

// Installs the protocol at revision (kOrvelEventProtocolRevision or later). input may be null (no keys).
EFI_STATUS InstallEventProtocolService(EFI_BOOT_SERVICES *bs, UINT64 revision, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *input);
