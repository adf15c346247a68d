// Pictures kept in the firmware volumes: a table "GuidList" names each picture's file GUID, and a picture's
// denser variants are files named "<name>_<factor>x".
#pragma once

#include "efi/types.h"
#include "ui/drawing/geometry.h"

constexpr UINTN kGuidListEntrySize = 80;
constexpr UINTN kGuidListNameUnits = 32;

// Copies the table's name of the GUID into name (size units, terminated).
//   EFI_SUCCESS            found
//   EFI_INVALID_PARAMETER  a null argument or fewer than 3 units
//   EFI_NOT_FOUND          no "GuidList" file, or no entry for the GUID
EFI_STATUS LookupGuidListName(CHAR16 *name, UINTN size, const EFI_GUID *guid);

// The picture decoded: the density variant at its own size when the scale factor is 2 or more and the variant
// exists, else the picture itself enlarged by the factor. Pixels are pool memory the caller frees.
//   EFI_INVALID_PARAMETER  a null argument
//   other                  the firmware file read's or the decoder's status
EFI_STATUS LoadFirmwareImageByGuid(const EFI_GUID *guid, DUPixel **pixels, UINTN *pixelBytes, DUSize *imageSize);

// Drops the table read on first use (a new boot).
void ForgetGuidList();
