// Wiping secrets. The one zeroing helper for key material: the stores go through a volatile pointer and a
// compiler barrier, so they are not elided even when the buffer is freed or goes out of scope right after.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline void SecureZeroMemory(void *buffer, size_t size) {
  volatile uint8_t *p = static_cast<volatile uint8_t *>(buffer);
  while (size--) *p++ = 0;
  __asm__ volatile("" : : "r"(buffer) : "memory");
}

// Zeroes the stack below the caller, where the frames of the functions it called, and the registers an
// interrupt saved while they ran, keep copies of what those functions held (round keys, for one). UEFI gives an
// application at least 128 KiB of stack; the 16 KiB cleared here stay well inside it.
[[gnu::noinline]] inline void SecureZeroFreeStack() {
  volatile uint8_t area[16 * 1024];
  for (size_t i = 0; i < sizeof area; i++) area[i] = 0;
}
