// Firmware variables a scenario asks about. Those of machine.plist "ReportAtExit" are written to the serial port
// at ExitBootServices: what the kernel finds in the store when the loader hands over, volatile ones included, which
// no reading of the variable flash can show. Those of "ReportVariablesAtStart" are told at the companion's start:
// on a later start of the machine, what the boots before left in the store.
#pragma once

#include "efi/system_table.h"

// Adds one variable to the report (at most 8; the name in UTF-8, at most 63 characters) and, at the first,
// arms the report. EFI_OUT_OF_RESOURCES when the list is full or the name too long.
EFI_STATUS ReportVariableAtExit(EFI_SYSTEM_TABLE *st, const EFI_GUID *guid, const CHAR8 *name);

// Tells at once whether the store holds the variable and its size: "companion: at start, variable NAME in SPACE:
// N bytes" or "companion: at start, no variable NAME in SPACE".
void ReportVariableAtStart(EFI_SYSTEM_TABLE *st, const EFI_GUID *guid, const CHAR8 *name, const CHAR8 *space);
