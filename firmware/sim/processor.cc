// The simulated processor: CPUID leaves of a configurable modern x86-64, RDRAND, a TSC and a PM timer that
// follow the virtual clock, MSRs, control registers, port I/O handlers, the interrupt flag, the firmware
// ROM bytes below 4 GiB, and the kernel entry that hands control back to the harness.
#include <stdio.h>
#include <string.h>

#include <array>

#include "sim/firmware_state.h"
#include "sim/processor.h"

namespace simfw {
namespace {

constexpr uint64_t kRomBase = 0xFFFFFF00ull;
constexpr uint64_t kPmTimerHz = 3579545;
constexpr uint64_t kCrystalHz = 24'000'000;

// Covers ports `first` to `first + count - 1`. A null handler means the range does not serve that
// direction, and the lookup goes on to older ranges.
struct PortRange {
  uint16_t first;
  uint16_t count;
  PortIn in;
  PortOut out;
};

struct ProcessorState {
  ProcessorConfig config;
  std::map<uint32_t, uint64_t> msrs;
  bool interrupts = true;
  uint64_t rng = 0;
  // Counts only the failures handed out so far, so it stops at config.rdrand_failures.
  uint32_t rdrand_attempts = 0;
  std::vector<PortRange> ports;
  std::vector<PortWrite> unhandled_writes;
  std::array<uint8_t, 256> rom{};
  uint64_t cr3 = 0;
};

ProcessorState gCpu;

// Packs four characters with the first in the low byte, the order in which CPUID registers spell
// text: "Genu" becomes 0x756E6547. The uint8_t casts keep a negative char from spreading its sign
// into the other bytes.
uint32_t Chars(const char *four) {
  return uint32_t(uint8_t(four[0])) | uint32_t(uint8_t(four[1])) << 8 | uint32_t(uint8_t(four[2])) << 16 | uint32_t(uint8_t(four[3])) << 24;
}

constexpr uint32_t Bit(int n) { return 1u << n; }

// The product needs 128 bits: at 3 GHz, ns * hz would pass 64 bits after about 6 seconds of
// virtual time.
uint64_t Ticks(uint64_t ns, uint64_t hz) { return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * hz / 1000000000u); }

// Charges virtual time to a TSC or port read, so that a loop polling a timer sees it move.
void Spend() { internal::AdvanceClock(gCpu.config.read_cost_ns, false); }

uint64_t Gcd(uint64_t a, uint64_t b) {
  while (b) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// The ratio counts steps of 100 MHz and rounds down: 3.2 GHz gives 32.
uint32_t CoreRatio() { return static_cast<uint32_t>(gCpu.config.tsc_hz / 100'000'000u); }

std::string BrandString() {
  char text[49] = {};
  // CPUID returns the text as three leaves of 16 bytes, 48 in all. The zeroed buffer pads a
  // shorter string with NULs, and snprintf cuts a longer one.
  snprintf(text, sizeof text, "Velmar simulated x86-64 CPU @ %.2fGHz", gCpu.config.tsc_hz / 1e9);
  return std::string(text, 48);
}

SimCpuidResult DefaultLeaf(uint32_t leaf, uint32_t subleaf) {
  const ProcessorConfig &c = gCpu.config;
  SimCpuidResult r = {0, 0, 0, 0};
  switch (leaf) {
    case 0:
      return {0x16, Chars("Genu"), Chars("ntel"), Chars("ineI")};
    case 1: {
      // Families from 0xF up are split over two fields that software adds together: family 0x19 is
      // stored as 0xF plus extended 0xA, family 6 as 6 plus 0. The model is split into nibbles, so
      // model 0x3C puts 0xC in bits 4-7 and 3 in bits 16-19.
      uint32_t family = c.family >= 0xF ? 0xF : c.family;
      uint32_t extended_family = c.family >= 0xF ? c.family - 0xF : 0;
      r.eax = (c.stepping & 0xF) | (c.model & 0xF) << 4 | family << 8 | ((c.model >> 4) & 0xF) << 16 | (extended_family & 0xFF) << 20;
      r.ebx = 8u << 8 | 16u << 16;
      r.ecx = Bit(0) | Bit(1) | Bit(2) | Bit(3) | Bit(4) | Bit(7) | Bit(8) | Bit(9) | Bit(13) | Bit(14) | Bit(15) | Bit(17) |
              Bit(19) | Bit(20) | Bit(21) | Bit(23) | Bit(24) | Bit(26) | Bit(27) | Bit(29);
      if (c.haswell_features) r.ecx |= Bit(12) | Bit(22) | Bit(28);
      if (c.aes_ni) r.ecx |= Bit(25);
      if (c.rdrand) r.ecx |= Bit(30);
      if (c.hypervisor) r.ecx |= Bit(31);
      r.edx = 0xBFEBFBFF;
      return r;
    }
    case 6:
      return {0x77, 0x2, 0x9, 0};
    case 7:
      if (subleaf != 0) return r;
      r.ebx = Bit(0) | Bit(1) | Bit(7) | Bit(9) | Bit(10) | Bit(18) | Bit(19) | Bit(20) | Bit(23);
      if (c.haswell_features) r.ebx |= Bit(3) | Bit(5) | Bit(8);
      if (c.sha) r.ebx |= Bit(29);
      return r;
    case 0xB:
      if (subleaf == 0) return {1, 2, 0x100, 0};
      if (subleaf == 1) return {4, 8, 0x201, 0};
      // Past the last level the counts are zero, which ends a caller's walk through the topology
      // levels.
      return {0, 0, subleaf & 0xFF, 0};
    case 0xD:
      if (subleaf == 0) return {7, 0x340, 0x340, 0};
      if (subleaf == 1) return {0xF, 0, 0, 0};
      return r;
    case 0x15: {
      // The leaf gives the TSC rate as crystal * numerator / denominator, reduced by the common
      // divisor so that the result is exact. At 2.5 GHz the divisor is 4,000,000, giving 625 / 6,
      // and 24 MHz * 625 / 6 is 2.5 GHz again.
      uint64_t g = Gcd(c.tsc_hz, kCrystalHz);
      uint64_t denominator = g ? kCrystalHz / g : 0, numerator = g ? c.tsc_hz / g : 0;
      // A ratio that does not fit the 32-bit registers is reported as all zeros instead of being
      // truncated.
      if (numerator > UINT32_MAX || denominator > UINT32_MAX) return r;
      return {static_cast<uint32_t>(denominator), static_cast<uint32_t>(numerator), static_cast<uint32_t>(kCrystalHz), 0};
    }
    case 0x16: {
      uint32_t mhz = static_cast<uint32_t>(c.tsc_hz / 1'000'000u);
      return {mhz, mhz + 800, 100, 0};
    }
    case 0x40000000:
      if (!c.hypervisor) return r;
      return {0x40000010, Chars("Velm"), Chars("arSi"), Chars("mVMM")};
    case 0x40000010:
      if (!c.hypervisor) return r;
      return {static_cast<uint32_t>(c.tsc_hz / 1000), 100000, 0, 0};
    case 0x80000000:
      return {0x80000008, 0, 0, 0};
    case 0x80000001:
      r.ecx = Bit(0) | Bit(8) | (c.haswell_features ? Bit(5) : 0);
      r.edx = Bit(11) | Bit(20) | Bit(26) | Bit(27) | Bit(29);
      return r;
    case 0x80000002:
    case 0x80000003:
    case 0x80000004: {
      std::string brand = BrandString();
      // Each leaf takes its own 16 bytes, in EAX, EBX, ECX, EDX order: leaf 0x80000003 gets bytes
      // 16 to 31. This relies on SimCpuidResult being four packed 32-bit fields.
      memcpy(&r, brand.data() + (leaf - 0x80000002) * 16, 16);
      return r;
    }
    case 0x80000006:
      return {0, 0, 0x01006040, 0};
    case 0x80000007:
      return {0, 0, 0, 0x100};
    case 0x80000008:
      return {0x3027, 0, 0, 0};
    default:
      return r;
  }
}

void DefaultMsrs() {
  // The ratio goes into bits 8 and up of the entries below; at 3 GHz it is 30, stored as 0x1E00.
  // It comes from gCpu.config, which must therefore be set first.
  uint64_t ratio = CoreRatio();
  // Assigning the whole table drops whatever the previous machine wrote. An MSR absent from it is
  // reported as unknown when loader code touches it.
  gCpu.msrs = {
      {0x17, 0},                            // platform id
      {0x1B, 0xFEE00900},                   // APIC base: enabled, bootstrap processor
      {0x3A, 0x5},                          // feature control: locked, VMX outside SMX
      {0xCE, ratio << 8 | 8ull << 40},      // platform info: maximum non-turbo and minimum ratio
      {0xE2, 0x1E000008},                   // package C-state configuration
      {0x198, ratio << 8},                  // performance status
      {0x199, ratio << 8},                  // performance control
      {0x19C, 0x88340000},                  // thermal status: valid, 52 degrees below the target
      {0x1A0, 0x850089},                    // miscellaneous enables
      {0x1A2, 100ull << 16},                // temperature target: 100 degrees
      {0x1B1, 0x88300000},                  // package thermal status
      {0x277, 0x0007040600070406ull},       // page attribute table
      {0x606, 0xA0E03},                     // power units
      {0x611, 0},                           // package energy
      {0xC0000080, 0xD01},                  // EFER: SCE, LME, LMA, NXE
      {0xC0000081, 0}, {0xC0000082, 0}, {0xC0000084, 0},
      {0xC0000100, 0}, {0xC0000101, 0}, {0xC0000102, 0},
  };
  // Applied last, so a configured value replaces a default and can also make a further MSR known.
  for (const auto &[msr, value] : gCpu.config.msrs) gCpu.msrs[msr] = value;
}

// Identity page tables for the low 4 GiB with 1 GiB pages, as the firmware runs with.
uint64_t BuildPageTables() {
  // Two page-aligned pages are needed. The third covers the rounding up: an area at 0x1010 gives
  // base 0x2000, and the tables end at 0x4000, inside the allocation that ends at 0x4010.
  auto *area = static_cast<uint8_t *>(FirmwareAllocate(EfiBootServicesData, 3 * EFI_PAGE_SIZE));
  uint64_t base = (reinterpret_cast<uint64_t>(area) + EFI_PAGE_SIZE - 1) & ~uint64_t(EFI_PAGE_SIZE - 1);
  auto *pml4 = reinterpret_cast<uint64_t *>(base);
  auto *pdpt = reinterpret_cast<uint64_t *>(base + EFI_PAGE_SIZE);
  memset(pml4, 0, 2 * EFI_PAGE_SIZE);
  // 0x3 marks an entry present and writable; 0x83 below also sets the page-size bit, so the entry
  // maps 1 GiB directly. Entry 3 becomes 0xC0000083, which maps 3 GiB to itself.
  pml4[0] = (base + EFI_PAGE_SIZE) | 0x3;
  for (uint64_t i = 0; i < 4; i++) pdpt[i] = (i << 30) | 0x83;
  return base;
}

std::array<uint8_t, 256> DefaultRom() {
  std::array<uint8_t, 256> rom;
  rom.fill(0xFF);
  memcpy(rom.data(), "__ORVL__", 8);
  return rom;
}

}  // namespace

// Lookups walk the list from its end, so a later registration overrides an earlier one on shared
// ports. ProcessorReset clears the list, so custom ranges have to be registered after it.
void RegisterPorts(uint16_t port, uint16_t count, PortIn in, PortOut out) {
  gCpu.ports.push_back({port, count, std::move(in), std::move(out)});
}

const std::vector<PortWrite> &UnhandledPortWrites() { return gCpu.unhandled_writes; }
uint64_t TscHz() { return gCpu.config.tsc_hz; }

// The quiet counterpart of SimProcessorReadMsr: it spends no virtual time and returns 0 for an
// unknown MSR without reporting an error.
uint64_t Msr(uint32_t msr) {
  if (msr == 0x10) return Ticks(internal::ClockNs(), gCpu.config.tsc_hz);
  auto it = gCpu.msrs.find(msr);
  return it == gCpu.msrs.end() ? 0 : it->second;
}

namespace internal {

void ProcessorReset(const ProcessorConfig &config) {
  // The configuration is copied before anything else because DefaultMsrs reads it from gCpu, not
  // from the parameter.
  gCpu.config = config;
  gCpu.interrupts = true;
  gCpu.rng = config.rdrand_seed;
  gCpu.rdrand_attempts = 0;
  gCpu.ports.clear();
  gCpu.unhandled_writes.clear();
  DefaultMsrs();
  if (config.rom.empty()) {
    gCpu.rom = DefaultRom();
  } else {
    // The image starts at 0xFFFFFF00. A shorter one leaves 0xFF behind it, and bytes past 256 are
    // dropped.
    gCpu.rom.fill(0xFF);
    memcpy(gCpu.rom.data(), config.rom.data(), std::min(config.rom.size(), gCpu.rom.size()));
  }
  // Without a configured CR3 this allocates firmware memory, so the allocator has to be working by
  // now.
  gCpu.cr3 = config.cr3 ? config.cr3 : BuildPageTables();
  // The 24-bit timer wraps after 2^24 ticks, about 4.7 seconds, and callers must cope with that.
  // The null output handler sends writes to these ports to the unhandled list.
  uint32_t mask = config.pm_timer_32bit ? 0xFFFFFFFFu : 0xFFFFFFu;
  RegisterPorts(config.pm_timer_port, 4, [mask](uint16_t, int) {
    return static_cast<uint32_t>(Ticks(ClockNs(), kPmTimerHz)) & mask;
  }, nullptr);
}

}  // namespace internal
}  // namespace simfw

using simfw::gCpu;

SimCpuidResult SimProcessorCpuid(uint32_t leaf, uint32_t subleaf) {
  const auto &overrides = gCpu.config.cpuid_overrides;
  // The most specific answer wins: an override for this exact subleaf, then one for any subleaf,
  // then the built-in leaf.
  auto exact = overrides.find(simfw::CpuidKey(leaf, subleaf));
  if (exact != overrides.end()) return exact->second;
  auto any = overrides.find(simfw::CpuidKey(leaf, simfw::kAnySubleaf));
  if (any != overrides.end()) return any->second;
  return simfw::DefaultLeaf(leaf, subleaf);
}

bool SimProcessorRdrand64(uint64_t *value) {
  if (!value) return false;
  if (!gCpu.config.rdrand) simfw::ReportFirmwareError("RDRAND executed on a processor without it");
  if (!gCpu.config.rdrand || gCpu.config.rdrand_broken) return false;
  // The first rdrand_failures calls fail and later ones succeed: with 3, the fourth call is the
  // first to deliver a value. Calls rejected above do not use up a failure.
  if (gCpu.rdrand_attempts < gCpu.config.rdrand_failures) {
    gCpu.rdrand_attempts++;
    return false;
  }
  // splitmix64: deterministic for a seed, well spread.
  uint64_t z = (gCpu.rng += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  *value = z ^ (z >> 31);
  return true;
}

uint64_t SimProcessorReadTsc() {
  // Time is spent before sampling, so the value returned already includes the cost of this read.
  simfw::Spend();
  return simfw::Ticks(simfw::internal::ClockNs(), gCpu.config.tsc_hz);
}

uint64_t SimProcessorReadMsr(uint32_t msr) {
  if (msr == 0x10) return SimProcessorReadTsc();
  // Both counters return the same ticks, so their ratio shows a core running at its base
  // frequency. Unlike a TSC read, this costs no time.
  if (msr == 0xE7 || msr == 0xE8) return simfw::Ticks(simfw::internal::ClockNs(), gCpu.config.tsc_hz);  // MPERF, APERF
  auto it = gCpu.msrs.find(msr);
  if (it == gCpu.msrs.end()) {
    char text[64];
    snprintf(text, sizeof text, "read of unknown MSR 0x%x", msr);
    simfw::ReportFirmwareError(text);
    return 0;
  }
  return it->second;
}

void SimProcessorWriteMsr(uint32_t msr, uint64_t value) {
  // An unknown MSR is reported but still stored, so the error appears at the first write and not
  // at later accesses.
  if (!gCpu.msrs.count(msr)) {
    char text[64];
    snprintf(text, sizeof text, "write of unknown MSR 0x%x", msr);
    simfw::ReportFirmwareError(text);
  }
  gCpu.msrs[msr] = value;
}

uint64_t SimProcessorReadCr(int number) {
  switch (number) {
    case 0: return gCpu.config.cr0;
    case 2: return 0;
    case 3: return gCpu.cr3;
    case 4: return gCpu.config.cr4;
    default:
      simfw::ReportFirmwareError("read of control register " + std::to_string(number));
      return 0;
  }
}

uint32_t SimProcessorPortIn(uint16_t port, int width) {
  simfw::Spend();
  uint32_t mask = width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  // The newest range with an input handler wins. If none claims the port, the read gives all ones
  // for its width, such as 0xFF for one byte, like an undriven bus.
  for (auto it = gCpu.ports.rbegin(); it != gCpu.ports.rend(); ++it)
    if (port >= it->first && port - it->first < it->count && it->in) return it->in(port, width) & mask;
  return mask;
}

void SimProcessorPortOut(uint16_t port, int width, uint32_t value) {
  for (auto it = gCpu.ports.rbegin(); it != gCpu.ports.rend(); ++it) {
    if (port >= it->first && port - it->first < it->count && it->out) {
      it->out(port, width, value);
      return;
    }
  }
  gCpu.unhandled_writes.push_back({port, width, value});
}

void SimProcessorSetInterrupts(bool enabled) { gCpu.interrupts = enabled; }
bool SimProcessorInterruptsEnabled() { return gCpu.interrupts; }

void SimProcessorIdle() { simfw::internal::AdvanceClock(simfw::Config().idle_step_ns, true); }

void SimProcessorReadRom(uint64_t address, void *buffer, size_t length) {
  auto *out = static_cast<uint8_t *>(buffer);
  bool outside = false;
  // Each byte is checked on its own, so a read that crosses the edge still gets the real bytes
  // inside the ROM and 0xFF for the rest. The error is reported once, after the loop.
  for (size_t i = 0; i < length; i++) {
    uint64_t at = address + i;
    if (at >= simfw::kRomBase && at < simfw::kRomBase + gCpu.rom.size()) {
      out[i] = gCpu.rom[at - simfw::kRomBase];
    } else {
      out[i] = 0xFF;
      outside = true;
    }
  }
  if (outside) simfw::ReportFirmwareError("firmware ROM read outside 0xFFFFFF00-0xFFFFFFFF");
}

void SimProcessorEnterKernel(uint64_t gate_page, uint32_t boot_args, uint32_t kernel_entry) {
  {
    // The inner block destroys the outcome before EndPendingRun, which does not come back here, so
    // the cleanup does not depend on how control leaves.
    simfw::LogCall("EnterKernel", {gate_page, boot_args, kernel_entry}, EFI_SUCCESS);
    simfw::Outcome outcome;
    outcome.kind = simfw::Outcome::Kernel;
    outcome.gate = gate_page;
    outcome.boot_args = boot_args;
    outcome.entry = kernel_entry;
    outcome.interrupts_enabled_at_entry = gCpu.interrupts;
    simfw::internal::SetPendingOutcome(outcome);
  }
  simfw::internal::EndPendingRun();
}
