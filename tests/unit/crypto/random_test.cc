/*
 * Tests capability probing and hardware random words on a simulated processor. Each case calls
 * simfw::Reset with a configuration, then calls the function under test, which sees the simulated
 * features and failures and not those of the host. Reset has to come first, because a failure
 * count set there is used up by later calls.
 */
#include <gtest/gtest.h>

#include "crypto/cpu_capabilities.h"
#include "crypto/random.h"
#include "crypto_test_support.h"
#include "sim/simfw.h"

namespace {

// Starts from the default configuration and lets the caller change only the processor part.
simfw::MachineConfig Machine(void (*adjust)(simfw::ProcessorConfig &)) {
  simfw::MachineConfig config;
  adjust(config.processor);
  return config;
}

// The probe asks the simulated processor, whatever the host has.
TEST(CpuCapabilities, ProbeFollowsTheProcessor) {
  // The probe stores its result in the global word, so the guard puts the old value back for later
  // tests.
  ScopedCapabilities keep(CpuCapabilities);
  struct Row {
    const char *What;
    void (*Adjust)(simfw::ProcessorConfig &);
    uint32_t Word;
  };
  const Row rows[] = {
      {"default processor", [](simfw::ProcessorConfig &) {}, kCpuCapabilityAes},
      {"no AES instructions", [](simfw::ProcessorConfig &p) { p.aes_ni = false; }, 0},
      {"SHA instructions", [](simfw::ProcessorConfig &p) { p.sha = true; }, kCpuCapabilityAes | kCpuCapabilitySha},
      {"SHA without AES", [](simfw::ProcessorConfig &p) { p.sha = true; p.aes_ni = false; }, kCpuCapabilitySha},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.What);
    simfw::Reset(Machine(row.Adjust));
    EXPECT_EQ(row.Word, CpuCapabilitiesProbe());
    // The returned word and the stored one must agree, since code elsewhere reads the global.
    EXPECT_EQ(row.Word, CpuCapabilities);
  }
}

// Ten attempts in all: nine failures still give a word, ten give 0.
TEST(RandomWord64, RetriesUpToTenAttempts) {
  // Attempts 1 to 9 fail and the tenth succeeds, all within one call.
  simfw::Reset(Machine([](simfw::ProcessorConfig &p) { p.rdrand_failures = 9; }));
  EXPECT_NE(0u, RandomWord64());
  simfw::Reset(Machine([](simfw::ProcessorConfig &p) { p.rdrand_failures = 10; }));
  EXPECT_EQ(0u, RandomWord64());
  // The eleventh attempt, in the next call, succeeds.
  EXPECT_NE(0u, RandomWord64());
  // A processor that never delivers gives 0 on every call, unlike the counted failures above, so
  // callers must treat 0 as failure.
  simfw::Reset(Machine([](simfw::ProcessorConfig &p) { p.rdrand_broken = true; }));
  EXPECT_EQ(0u, RandomWord64());
  EXPECT_EQ(0u, RandomWord64());
}

TEST(RandomWord64, SuccessiveWordsDiffer) {
  simfw::Reset();
  const uint64_t a = RandomWord64(), b = RandomWord64();
  EXPECT_NE(0u, a);
  // Two equal words would suggest a stuck source or a cached result.
  EXPECT_NE(a, b);
}

}  // namespace
