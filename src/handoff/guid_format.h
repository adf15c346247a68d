// GUIDs as text in the firmware's field order, upper case: "8868E871-E4F1-11D3-BC22-0080C73C8881".
#pragma once

#include "efi/types.h"

constexpr UINTN kGuidTextSize = 37;  // 36 characters and a NUL

void FormatGuid(const EFI_GUID *guid, CHAR8 text[kGuidTextSize]);
