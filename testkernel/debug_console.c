// The report goes out one character at a time on port 0xE9; QEMU's isa-debugcon writes it to a file.
#include "debug_console.h"

#include <stddef.h>

enum {
  kDebugConsolePort = 0xE9,
  kDebugExitPort = 0xF4,
  kBytesPerLine = 32,
};

static inline void out8(uint16_t port, uint8_t value) {
  __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

static inline void out32(uint16_t port, uint32_t value) {
  __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port));
}

void dc_put_char(char c) { out8(kDebugConsolePort, (uint8_t)c); }

void dc_put_text(const char *text) {
  while (*text != '\0') dc_put_char(*text++);
}

void dc_put_hex(uint64_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    dc_put_char("0123456789abcdef"[(value >> shift) & 0xF]);
  }
}

static int all_zero(const volatile uint8_t *bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes[i] != 0) return 0;
  }
  return 1;
}

void dc_put_block_lines(uintptr_t address, uint32_t size) {
  // Physical memory, paging off: the address is the pointer. Volatile, so every byte is read exactly once
  // and in order, as the loader left it.
  const volatile uint8_t *bytes = (const volatile uint8_t *)address;
  uint32_t offset = 0;
  while (offset < size) {
    uint32_t count = size - offset < kBytesPerLine ? size - offset : kBytesPerLine;
    if (all_zero(bytes + offset, count)) {
      uint32_t run = count;
      while (offset + run < size) {
        uint32_t next = size - offset - run < kBytesPerLine ? size - offset - run : kBytesPerLine;
        if (!all_zero(bytes + offset + run, next)) break;
        run += next;
      }
      dc_put_hex(offset, 8);
      dc_put_text(" zeros ");
      dc_put_hex(run, 8);
      dc_put_char('\n');
      offset += run;
      continue;
    }
    dc_put_hex(offset, 8);
    dc_put_char(' ');
    for (uint32_t i = 0; i < count; ++i) dc_put_hex(bytes[offset + i], 2);
    dc_put_char('\n');
    offset += count;
  }
}

void dc_exit(uint8_t code) {
  out32(kDebugExitPort, code);
  for (;;) __asm__ volatile("cli; hlt");
}

void dc_put_block(const char *name, uint32_t address, uint32_t dumped, uint32_t size) {
  dc_put_text("block ");
  dc_put_text(name);
  dc_put_char(' ');
  dc_put_hex(address, 8);
  dc_put_char(' ');
  dc_put_hex(dumped, 8);
  dc_put_char(' ');
  dc_put_hex(size, 8);
  dc_put_char('\n');
  dc_put_block_lines(address, dumped);
  dc_put_text("end ");
  dc_put_text(name);
  dc_put_char('\n');
}
