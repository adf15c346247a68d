#include <gtest/gtest.h>

#include "arch/arch.h"
#include "crypto/cpu_capabilities.h"
#include "crypto/random.h"
#include "crypto_test_support.h"

namespace {

// The probe reads the (simulated) processor: bit 0 follows CPUID leaf 1 ECX bit 25.
TEST(CpuCapabilities, ProbeFollowsCpuid) {
  ScopedCapabilities keep(CpuCapabilities);
  const uint32_t word = CpuCapabilitiesProbe();
  EXPECT_EQ(word, CpuCapabilities);
  EXPECT_EQ((ArchCpuid(1, 0).ecx >> 25) & 1, word & kCpuCapabilityAes);
  if (ArchCpuid(0, 0).eax < 7) EXPECT_EQ(0u, word & kCpuCapabilitySha);
}

}  // namespace
