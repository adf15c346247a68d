/*
 * Gathers CPUID feature bits in a local word and publishes it with one store; until then the word
 * is zero, which selects the table path.
 */
#include "crypto/cpu_capabilities.h"

#include "arch/arch.h"

uint32_t CpuCapabilities = 0;

uint32_t CpuCapabilitiesProbe() {
  uint32_t word = 0;
  const CpuidResult vendor = ArchCpuid(0, 0);
  const CpuidResult features = ArchCpuid(1, 0);
  if (features.ecx & (1u << 25)) word |= kCpuCapabilityAes;
  // The SHA path also shuffles bytes (SSSE3) and blends (SSE4.1).
  const bool ssse3 = (features.ecx & (1u << 9)) != 0;
  const bool sse41 = (features.ecx & (1u << 19)) != 0;
  // Leaf 0 returns the highest basic leaf in EAX, so leaf 7 is queried only where it exists.
  if (vendor.eax >= 7 && ssse3 && sse41) {
    const CpuidResult extended = ArchCpuid(7, 0);
    if (extended.ebx & (1u << 29)) word |= kCpuCapabilitySha;
  }
  CpuCapabilities = word;
  return word;
}
