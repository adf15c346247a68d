// The firmware's feature word: "FirmwareFeatures" masked by "FirmwareFeaturesMask" (firmware namespace).
#pragma once

#include "efi/types.h"

// Bit 31 of the feature word: the firmware keeps no ACPI work area that the kernel must leave alone.
constexpr UINT32 kFirmwareFeatureNoAcpiWorkArea = 0x80000000u;

// features AND mask. EFI_NOT_FOUND (with *features 0) unless both variables read as exactly 4 bytes;
// EFI_INVALID_PARAMETER for null.
EFI_STATUS ReadFirmwareFeatures(UINT32 *features);
// True when both variables read and (features AND mask AND bit) is not 0.
bool FirmwareFeatureSet(UINT32 bit);
