/*
 * Draws hardware random words with bounded retries, so a failing generator cannot hang the caller.
 */
#include "crypto/random.h"

#include "arch/arch.h"

uint64_t RandomWord64() {
  for (int attempt = 0; attempt < kRandomAttempts; ++attempt) {
    uint64_t value = 0;
    if (ArchRdrand64(&value)) return value;
    ArchPause();
  }
  return 0;
}
