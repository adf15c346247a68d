// Text out of the ISA debug console port and the way out of the machine through isa-debug-exit.
#pragma once

#include <stdint.h>

void dc_put_char(char c);
void dc_put_text(const char *text);
void dc_put_hex(uint64_t value, int digits);
// Writes `size` bytes from `address` as block lines: "OFFSET HEX..." with 32 bytes a line, and
// "OFFSET zeros LENGTH" for a run of whole zero lines.
void dc_put_block_lines(uintptr_t address, uint32_t size);
// A whole block: "block NAME ADDRESS DUMPED SIZE", the lines of its first `dumped` bytes, "end NAME".
void dc_put_block(const char *name, uint32_t address, uint32_t dumped, uint32_t size);
// Ends the machine with `code` (QEMU exits with code * 2 + 1); halts if no exit device answers.
__attribute__((noreturn)) void dc_exit(uint8_t code);
