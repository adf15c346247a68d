// The entropy seed on the simulated processor: RDRAND words, PM-timer noise found through the ACPI tables, and
// zeros when neither exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "diag/entropy_seed.h"
#include "lib/firmware_services.h"
#include "sim/acpi_tables.h"
#include "sim/simfw.h"
#include "unit/lib/lib_machine.h"

namespace {

constexpr uint8_t kUnwritten = 0xC5;
constexpr char kNoTimerNotice[] = "entropy_seed_legacy() unable to find ACPI PM Timer\r\n";

class EntropySeed : public LibMachine {
 protected:
  void Boot(const simfw::ProcessorConfig &processor) {
    simfw::MachineConfig config;
    config.processor = processor;
    simfw::Reset(config);
    ASSERT_EQ(EfiInitializeDriverLib(nullptr, simfw::SystemTable()), EFI_SUCCESS);
  }
  static simfw::ProcessorConfig WithoutRdrand() {
    simfw::ProcessorConfig p;
    p.rdrand = false;
    return p;
  }
  // 64 seed bytes and 16 guard bytes behind them, all preset.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(80, kUnwritten);
  static uint64_t Word(const std::vector<uint8_t> &b, size_t i) {
    uint64_t w;
    memcpy(&w, b.data() + 8 * i, 8);
    return w;
  }
  bool GuardIntact() const {
    for (size_t i = 64; i < buffer_.size(); i++)
      if (buffer_[i] != kUnwritten) return false;
    return true;
  }
};

TEST_F(EntropySeed, RdrandWritesExactlyEightWords) {
  Boot(simfw::ProcessorConfig());
  ASSERT_EQ(FillEntropySeed(buffer_.data(), 64), EFI_SUCCESS);
  EXPECT_TRUE(GuardIntact());
  for (size_t i = 0; i < 8; i++) {
    EXPECT_NE(Word(buffer_, i), 0x0101010101010101ull * kUnwritten) << i;
    for (size_t j = 0; j < i; j++) EXPECT_NE(Word(buffer_, i), Word(buffer_, j)) << i << " " << j;
  }
  EXPECT_EQ(simfw::ConsoleText(), "");
}

// A processor that reports RDRAND but never delivers still takes that path: every word is then the bare
// time-stamp counter, which only grows.
TEST_F(EntropySeed, RdrandWordsAreXoredWithTheTimeStampCounter) {
  simfw::ProcessorConfig broken;
  broken.rdrand_broken = true;
  Boot(broken);
  ASSERT_EQ(FillEntropySeed(buffer_.data(), 64), EFI_SUCCESS);
  const uint64_t limit = simfw::TscHz() * 3600;  // nothing near the top bits: no random word mixed in
  for (size_t i = 0; i < 8; i++) {
    EXPECT_LT(Word(buffer_, i), limit) << i;
    if (i) EXPECT_GT(Word(buffer_, i), Word(buffer_, i - 1)) << i;
  }
}

EFI_STATUS EFIAPI SeedOfSixtyBytes(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  EfiInitializeDriverLib(image, system_table);
  gFirmware.ImageHandle = image;
  UINT8 seed[60];
  FillEntropySeed(seed, sizeof(seed));
  return EFI_SUCCESS;
}

TEST_F(EntropySeed, RdrandLengthNotAMultipleOfEightTakesTheFailureExit) {
  Boot(simfw::ProcessorConfig());
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(simfw::CreateImage(SeedOfSixtyBytes, &image), EFI_SUCCESS);
  const simfw::Outcome outcome = simfw::RunImage(image);
  EXPECT_EQ(outcome.kind, simfw::Outcome::Exit);
  EXPECT_EQ(outcome.status, EFI_ABORTED);
}

TEST_F(EntropySeed, WithoutRdrandOrPmTimerTheSeedIsZero) {
  const struct {
    const char *name;
    bool tables;
    simfw::AcpiTablesConfig acpi;
    uint32_t facp_length;  // 0: as built
  } cases[] = {
      {"no ACPI tables", false, {}, 0},
      {"no FACP", true, {.facp = false}, 0},
      {"FACP without PM timer", true, {.pm_timer_port = 0}, 0},
      {"RSDP revision 1", true, {.rsdp_revision = 1}, 0},
      {"FACP shorter than its timer field", true, {}, 79},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Boot(WithoutRdrand());
    simfw::AcpiTables tables;
    if (c.tables) ASSERT_EQ(simfw::InstallAcpiTables(c.acpi, &tables), EFI_SUCCESS);
    if (c.facp_length) tables.Facp->Header.Length = c.facp_length;
    std::fill(buffer_.begin(), buffer_.end(), kUnwritten);
    ASSERT_EQ(FillEntropySeed(buffer_.data(), 64), EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 64), std::vector<uint8_t>(64, 0));
    EXPECT_TRUE(GuardIntact());
    EXPECT_EQ(simfw::ConsoleText(), kNoTimerNotice);
  }
}

// The timer is a counter that steps by one per read, so the reads the seed took show the waiting rule: after a
// byte b taken at timer value v, the next byte waits for v + (b AND 0x2F).
TEST_F(EntropySeed, PmTimerFromTheFacpPacesEachByte) {
  constexpr uint16_t kPort = 0x1808;
  for (uint8_t revision : {ACPI_RSDP_REVISION_2_0, ACPI_RSDP_REVISION_1_0}) {
    SCOPED_TRACE(revision == ACPI_RSDP_REVISION_2_0 ? "XSDT" : "RSDT");
    Boot(WithoutRdrand());
    ASSERT_EQ(simfw::InstallAcpiTables({.rsdp_revision = revision, .pm_timer_port = kPort}), EFI_SUCCESS);
    std::vector<uint16_t> reads;
    std::vector<int> widths;
    uint16_t counter = 0x0100;
    simfw::RegisterPorts(kPort, 4, [&](uint16_t port, int width) {
      EXPECT_EQ(port, kPort);
      widths.push_back(width);
      reads.push_back(counter);
      return static_cast<uint32_t>(counter++);
    }, nullptr);
    std::fill(buffer_.begin(), buffer_.end(), kUnwritten);
    ASSERT_EQ(FillEntropySeed(buffer_.data(), 64), EFI_SUCCESS);
    EXPECT_TRUE(GuardIntact());
    EXPECT_EQ(simfw::ConsoleText(), "");

    size_t expected_reads = 1;  // the first byte waits for nothing
    for (size_t i = 0; i + 1 < 64; i++) expected_reads += std::max(1, buffer_[i] & 0x2F);
    EXPECT_EQ(reads.size(), expected_reads);
    for (int w : widths) EXPECT_EQ(w, 2);
    // Bytes are not one value repeated: the time-stamp counter moved between them.
    EXPECT_NE(std::count(buffer_.begin(), buffer_.begin() + 64, buffer_[0]), 64);
  }
}

// A port that does not count (stuck at 0, so every threshold above 0 is never reached) still gives a seed:
// each byte waits a bounded number of reads.
TEST_F(EntropySeed, PmTimerThatDoesNotCountCannotHoldTheBoot) {
  constexpr uint16_t kPort = 0x1808;
  Boot(WithoutRdrand());
  ASSERT_EQ(simfw::InstallAcpiTables({.pm_timer_port = kPort}), EFI_SUCCESS);
  size_t reads = 0;
  simfw::RegisterPorts(kPort, 4, [&](uint16_t, int) {
    reads++;
    return 0u;
  }, nullptr);
  std::fill(buffer_.begin(), buffer_.end(), kUnwritten);
  ASSERT_EQ(FillEntropySeed(buffer_.data(), 64), EFI_SUCCESS);
  EXPECT_TRUE(GuardIntact());
  EXPECT_LE(reads, 1 + 63 * 0x10000u);
  EXPECT_GT(reads, 64u);  // some byte did wait
}

}  // namespace
