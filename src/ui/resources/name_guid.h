// Name-based GUIDs of firmware files: SHA-1 over the maker's namespace and the name through the firmware's hash
// service, in the RFC 4122 version-5 layout.
#pragma once

#include "efi/types.h"

//   EFI_SUCCESS            *out holds the name's GUID
//   EFI_INVALID_PARAMETER  a null argument
//   other                  the hash service is missing or refused
EFI_STATUS MakeNameGuid(EFI_GUID *out, const CHAR8 *name, UINTN length);
