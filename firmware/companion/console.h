// The companion's own few lines of console output: 8-bit text and hexadecimal numbers.
#pragma once

#include "efi/system_table.h"

void CompanionConsoleInit(EFI_SYSTEM_TABLE *st);
void CompanionPrint(const char *text);
void CompanionPrintHex(UINT64 value);
