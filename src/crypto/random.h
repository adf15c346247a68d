// Hardware random words.
#pragma once

#include <stdint.h>

constexpr int kRandomAttempts = 10;

// One 64-bit word from RDRAND, retrying with a pause up to kRandomAttempts times in all; 0 when every attempt
// failed. Callers check first that CPUID leaf 1 reports RDRAND (ECX bit 30).
uint64_t RandomWord64();
