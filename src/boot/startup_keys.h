// Keys held at power-on: safe, verbose, single-user and server boots, recovery, a plain kernel cache, the
// slide and the platform check switched off; and the firmware's own recovery application for Command-R.
#pragma once

#include "efi/types.h"

constexpr UINTN kStartupKeyCapacity = 32;

// HID keyboard usages of the start-up keys.
constexpr UINT8 kUsageC = 0x06;
constexpr UINT8 kUsageK = 0x0E;
constexpr UINT8 kUsageR = 0x15;
constexpr UINT8 kUsageS = 0x16;
constexpr UINT8 kUsageV = 0x19;
constexpr UINT8 kUsageX = 0x1B;
constexpr UINT8 kUsageMinus = 0x2D;

// Turns the held modifiers and keys (usages as the key-state protocol reports them) into BootFlags bits and
// settings of gBoot, as the start-up key table says.
void ApplyStartupKeys(UINT16 modifiers, const UINT16 *keys, UINTN key_count);

// True when the firmware's boot picker led to this start: "PickerEntryReason" is readable and volatile, or
// else "BootCurrent" is readable, volatile and 0.
bool StartedFromBootPicker();

// The start-up key step: the firmware's recovery policy, then the held keys. With the firmware's recovery
// policy set, only Command-R counts, and it starts the firmware recovery application (once) unless the boot
// picker led here; when that application cannot be started the recovery request is dropped.
void ReadStartupKeys();
