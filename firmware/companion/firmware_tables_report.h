// What the firmware itself publishes, written to the serial port before the loader starts (or, from the firmware
// driver, at ExitBootServices), so that the harness can compare it with what the kernel is handed: every
// configuration table in order, and the FACS hardware signature. The UART itself and not the text console: the
// lines must not move the screen's text cursor, and at ExitBootServices no console service may be used.
#pragma once

#include "efi/system_table.h"

// "companion: configuration table GUID at 0xADDRESS" per entry, then "companion: FACS signature 0xXXXXXXXX" (or
// "companion: no FACS" when no FACP leads to one).
void ReportFirmwareTables(const EFI_SYSTEM_TABLE *st);
