// Readable texts of UEFI status codes, as printed by the UTF-16 engine's %r.
#pragma once

#include "efi/types.h"

// The text of a status, or null for a status without one.
const CHAR16 *EfiStatusText(EFI_STATUS status);
