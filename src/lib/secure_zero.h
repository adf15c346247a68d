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
