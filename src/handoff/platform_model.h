// The machine's model name, as the platform-uuid rule and the kernel know it.
#pragma once

#include "efi/types.h"

constexpr UINTN kPlatformModelNameSize = 64;

// Computed once: the "/efi/platform" property "Model" (UTF-16) in UTF-8; else the DSDT's OEM table identifier
// cut at the first blank or NUL followed by "<high>,<low>" of its OEM revision; else "ACPI".
const CHAR8 *PlatformModelName();
// Forgets the computed name (a new machine in tests).
void ForgetPlatformModelName();
