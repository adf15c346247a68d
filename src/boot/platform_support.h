// Whether this system supports the board: "PlatformSupport.plist" lists the board identifiers it runs on.
#pragma once

#include "efi/types.h"

// The list beside the loader, else under the system's CoreServices.
inline constexpr CHAR16 kPlatformSupportFileName[] = u"PlatformSupport.plist";
inline constexpr CHAR16 kPlatformSupportSystemPath[] = u"System\\Library\\CoreServices\\PlatformSupport.plist";

// Checks the board identifier (null: unknown, matched by nothing) against the list read from the boot source
// in gBoot.
//   EFI_SUCCESS      supported: a "VMM" board, no list to read, or the identifier is among "SupportedBoardIds"
//   EFI_NOT_FOUND    the list has no "SupportedBoardIds" array, or does not parse (the parser's status)
//   EFI_UNSUPPORTED  the identifier is not in the list
EFI_STATUS CheckPlatformSupport(const CHAR8 *board_id);
