// The first UART written directly, for lines that must reach the serial log where no console service may be used:
// at ExitBootServices, and in a firmware driver that runs before the firmware has connected its consoles.
#pragma once

#include "efi/types.h"

void SerialPortWrite(const CHAR8 *text);

// One formatted line (at most 159 characters) with the carriage return a terminal expects.
void SerialPortLine(const CHAR8 *format, ...);
