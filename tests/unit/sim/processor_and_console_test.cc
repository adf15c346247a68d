// The simulated processor behind the loader's processor seam, and the text console and its scripted keys.
#include <gtest/gtest.h>

#include "arch/arch.h"
#include "efi/simple_text_in.h"
#include "efi/simple_text_out.h"
#include "sim/simfw.h"

namespace {

// Drives the simulated machine through the calls the loader uses: the Arch functions for
// processor, ports and ROM, and the UEFI protocols for the console. A test fills in a
// MachineConfig and passes it to Reset, which puts it into force, so each later change to the
// config needs another Reset. Counters, waits and scripted keys share one virtual clock, which
// moves when a test advances it, when a counter read has a cost or when an event is waited for.
// Odd accesses are recorded for the test to inspect.
TEST(SimProcessor, CpuidSwitches) {
  // The signature in EAX splits the model and family. Model 0x3A gives 3 in bits 16 to 19 and A in
  // bits 4 to 7, so with family 6 and stepping 9 it reads 0x306A9. Family 0x17 is 0xF in the base
  // field plus 8 in the extended one: 0x00800F00.
  struct Case {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*configure)(simfw::ProcessorConfig &);
    uint32_t leaf, subleaf;
    int reg;  // 0 eax, 1 ebx, 2 ecx, 3 edx
    // Only the bits in the mask are compared. Without the Haswell features, mask 0x10D01000 must
    // leave 0x00900000: SSE4.2 and POPCNT stay, while FMA, MOVBE and AVX go.
    uint32_t mask, expected;
  } cases[] = {
      {"AES-NI by default", [](simfw::ProcessorConfig &) {}, 1, 0, 2, 1u << 25, 1u << 25},
      {"no AES-NI", [](simfw::ProcessorConfig &c) { c.aes_ni = false; }, 1, 0, 2, 1u << 25, 0},
      {"no hypervisor by default", [](simfw::ProcessorConfig &) {}, 1, 0, 2, 1u << 31, 0},
      {"hypervisor", [](simfw::ProcessorConfig &c) { c.hypervisor = true; }, 1, 0, 2, 1u << 31, 1u << 31},
      {"family 6 model 0x3A", [](simfw::ProcessorConfig &c) { c.model = 0x3A; c.stepping = 9; }, 1, 0, 0, 0x0FFF0FFF, 0x000306A9},
      {"family 0x17", [](simfw::ProcessorConfig &c) { c.family = 0x17; c.model = 1; c.stepping = 0; }, 1, 0, 0, 0x0FF00F00, 0x00800F00},
      {"Haswell features", [](simfw::ProcessorConfig &) {}, 7, 0, 1, 0x128, 0x128},
      {"no Haswell features", [](simfw::ProcessorConfig &c) { c.haswell_features = false; }, 1, 0, 2, 0x10D01000, 0x00900000},
      {"an override of one leaf", [](simfw::ProcessorConfig &c) { c.cpuid_overrides[simfw::CpuidKey(7, 0)] = {0, 0xABCD, 0, 0}; },
       7, 0, 1, 0xFFFFFFFF, 0xABCD},
      {"an override of every sub-leaf", [](simfw::ProcessorConfig &c) {
         // The case asks for sub-leaf 3, which has no entry of its own, so the answer must come
         // from this one.
         c.cpuid_overrides[simfw::CpuidKey(0xB, simfw::kAnySubleaf)] = {0, 0, 0x77, 0};
       }, 0xB, 3, 2, 0xFFFFFFFF, 0x77},
  };
  for (const Case &c : cases) {
    // A new config for each case keeps one case's switches out of the next.
    simfw::MachineConfig config;
    c.configure(config.processor);
    simfw::Reset(config);
    CpuidResult r = ArchCpuid(c.leaf, c.subleaf);
    uint32_t regs[] = {r.eax, r.ebx, r.ecx, r.edx};
    EXPECT_EQ(regs[c.reg] & c.mask, c.expected) << c.name;
  }
}

TEST(SimProcessor, RandomNumbersCanFail) {
  simfw::MachineConfig config;
  simfw::Reset(config);
  uint64_t a = 0, b = 0;
  ASSERT_TRUE(ArchRdrand64(&a));
  ASSERT_TRUE(ArchRdrand64(&b));
  EXPECT_NE(a, b);
  config.processor.rdrand_broken = true;
  simfw::Reset(config);
  // CPUID goes on announcing RDRAND, so a caller cannot rely on the feature bit and has to check
  // each result.
  EXPECT_NE(ArchCpuid(1).ecx & (1u << 30), 0u) << "reported, yet broken";
  EXPECT_FALSE(ArchRdrand64(&a));
  config.processor.rdrand_broken = false;
  // The failures are counted down: two calls fail and the third succeeds, as a retry loop would
  // see it.
  config.processor.rdrand_failures = 2;
  simfw::Reset(config);
  EXPECT_FALSE(ArchRdrand64(&a));
  EXPECT_FALSE(ArchRdrand64(&a));
  EXPECT_TRUE(ArchRdrand64(&a));
}

TEST(SimProcessor, CountersFollowTheVirtualClock) {
  simfw::MachineConfig config;
  config.processor.tsc_hz = 1'000'000'000;
  // With free reads the clock moves only in AdvanceUs, so the differences are exact: 1000 us at 1
  // GHz are 1,000,000 ticks.
  config.processor.read_cost_ns = 0;
  simfw::Reset(config);
  uint64_t tsc = ArchReadTsc();
  uint32_t pm = ArchIn32(0x408);
  simfw::AdvanceUs(1000);
  EXPECT_EQ(ArchReadTsc() - tsc, 1'000'000u);
  EXPECT_EQ(ArchIn32(0x408) - pm, 3579u);  // 3.579545 MHz for a millisecond, from 0
  EXPECT_EQ(ArchIn32(0x408) & ~0xFFFFFFu, 0u) << "a 24-bit counter";

  // Counter reads cost time, so that a loop on them ends.
  config.processor.read_cost_ns = 50;
  simfw::Reset(config);
  uint64_t start = ArchReadTsc();
  // At 1 GHz each read costs 50 ticks, so the loop ends after about 200 reads, 10 us of virtual
  // time. With a cost of 0 it would never end.
  while (ArchReadTsc() - start < 10'000) {
  }
  EXPECT_GE(simfw::NowUs(), 10u);

  EXPECT_EQ(ArchReadMsr(0xC0000080) & 0x500, 0x500u) << "long mode enabled and active";
  // The value is stored as written, even though it drops the two long mode bits just checked.
  ArchWriteMsr(0xC0000080, 0x801);
  EXPECT_EQ(simfw::Msr(0xC0000080), 0x801u);
  // An unknown register reads as 0 and leaves a firmware error instead of stopping the test.
  EXPECT_EQ(ArchReadMsr(0x12345), 0u);
  EXPECT_EQ(simfw::FirmwareErrors().size(), 1u) << "an unknown MSR";
  EXPECT_NE(ArchReadCr3(), 0u);
}

TEST(SimProcessor, PortsAndRom) {
  simfw::MachineConfig config;
  config.processor.rom = {'x', 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 'y'};
  simfw::Reset(config);
  uint8_t rom[8];
  ArchReadFirmwareRom(0xFFFFFF00, rom, sizeof rom);
  EXPECT_EQ(rom[0], 'x');
  EXPECT_EQ(rom[6], 0x06);
  // Four bytes of this read lie below 4 GiB and four beyond. Both parts come back as 0xFF, and the
  // two ROM reads together leave one firmware error.
  ArchReadFirmwareRom(0xFFFFFFFC, rom, 8);
  EXPECT_EQ(rom[0], 0xFF);
  EXPECT_EQ(rom[4], 0xFF) << "past 4 GiB";
  EXPECT_EQ(simfw::FirmwareErrors().size(), 1u);

  std::vector<uint32_t> written;
  // Claims ports 0x500 and 0x501. The read handler doubles the port number, so 0x501 gives 0xA02;
  // the write handler keeps the value for the check below.
  simfw::RegisterPorts(0x500, 2, [](uint16_t port, int) { return uint32_t(port) * 2; },
                       [&](uint16_t, int, uint32_t value) { written.push_back(value); });
  EXPECT_EQ(ArchIn16(0x501), 0xA02u);
  ArchOut8(0x500, 7);
  EXPECT_EQ(written, std::vector<uint32_t>{7});
  EXPECT_EQ(ArchIn8(0x600), 0xFFu) << "nothing there";
  // A write to a port without a handler is not lost but listed with its port number.
  ArchOut32(0x80, 0x55);
  ASSERT_EQ(simfw::UnhandledPortWrites().size(), 1u);
  EXPECT_EQ(simfw::UnhandledPortWrites()[0].port, 0x80);
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { simfw::Reset(); }
  // Fetched from the system table on each call, so a test never holds a pointer from before the
  // Reset.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out() { return simfw::SystemTable()->ConOut; }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in() { return simfw::SystemTable()->ConIn; }
};

TEST_F(ConsoleTest, OutputIsCapturedAsTextAndScreen) {
  ASSERT_EQ(out()->OutputString(out(), u"Boot \u00E9t\u00E9 \U0001F600\r\nsecond"), EFI_SUCCESS);
  ASSERT_EQ(out()->OutputString(out(), u"\rSECOND line"), EFI_SUCCESS);
  // The text keeps every character sent, carriage returns included, and the surrogate pair becomes
  // one four-byte UTF-8 sequence. The screen shows the outcome instead: the return goes back to
  // column 0 and the new words cover "second".
  EXPECT_EQ(simfw::ConsoleText(), "Boot \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\r\nsecond\rSECOND line");
  std::vector<std::string> screen = simfw::ConsoleScreen();
  ASSERT_EQ(screen.size(), 25u);
  EXPECT_EQ(screen[1], "SECOND line");
  EXPECT_EQ(out()->Mode->CursorRow, 1);

  UINTN columns = 0, rows = 0;
  ASSERT_EQ(out()->QueryMode(out(), 1, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  EXPECT_EQ(rows, 50u);
  // MaxMode is the number of modes, so as a mode number it is the first invalid one.
  EXPECT_EQ(out()->QueryMode(out(), out()->Mode->MaxMode, &columns, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(out()->SetMode(out(), 9), EFI_UNSUPPORTED);
  ASSERT_EQ(out()->SetMode(out(), 2), EFI_SUCCESS);
  EXPECT_EQ(simfw::ConsoleScreen().size(), 31u);
  // Columns count from 0, and mode 2, set just above, has no column 100.
  EXPECT_EQ(out()->SetCursorPosition(out(), 100, 0), EFI_UNSUPPORTED);
  // A colour attribute uses the low seven bits, four for the text and three for the background, so
  // 0x80 is out of range.
  EXPECT_EQ(out()->SetAttribute(out(), 0x80), EFI_UNSUPPORTED);
  ASSERT_EQ(out()->SetAttribute(out(), EFI_TEXT_ATTR(EFI_WHITE, EFI_BACKGROUND_BLACK)), EFI_SUCCESS);
  EXPECT_EQ(out()->Mode->Attribute, 0x0F);
}

TEST_F(ConsoleTest, ScriptedKeysArriveOnTheClock) {
  // The first key is due at 50,000 us and the second 10,000 us later, at 60,000.
  simfw::ScriptText(u"ab", 50'000, 10'000);
  EFI_INPUT_KEY key;
  EXPECT_EQ(in()->ReadKeyStroke(in(), &key), EFI_NOT_READY);
  UINTN index = 0;
  // Waiting moves the clock straight to the moment the next key is due. It does not take the key,
  // which still has to be read.
  ASSERT_EQ(simfw::BootServices()->WaitForEvent(1, &in()->WaitForKey, &index), EFI_SUCCESS);
  EXPECT_EQ(simfw::NowUs(), 50'000u);
  ASSERT_EQ(in()->ReadKeyStroke(in(), &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'a');
  ASSERT_EQ(simfw::BootServices()->WaitForEvent(1, &in()->WaitForKey, &index), EFI_SUCCESS);
  EXPECT_EQ(simfw::NowUs(), 60'000u);

  // The extended protocol reports the shift state that came with a key.
  void *interface = nullptr;
  ASSERT_EQ(simfw::BootServices()->HandleProtocol(simfw::ConsoleInHandle(), &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, &interface),
            EFI_SUCCESS);
  auto *ex = static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(interface);
  EFI_KEY_DATA data;
  // The second key was waited for through the simple protocol but is read here, so both protocols
  // draw on one queue.
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  EXPECT_EQ(data.Key.UnicodeChar, u'b');
  // The time is absolute on the virtual clock: 70,000 us is 10,000 after the key just read.
  simfw::ScriptKeys({{70'000, {SCAN_NULL, u'R'}, EFI_LEFT_SHIFT_PRESSED, 0}});
  ASSERT_EQ(simfw::BootServices()->WaitForEvent(1, &ex->WaitForKeyEx, &index), EFI_SUCCESS);
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  // The valid flag comes on top of the scripted shift bit; without it a reader may not trust the
  // state.
  EXPECT_EQ(data.KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED);
  EXPECT_EQ(simfw::PendingKeys(), 0u);
}

}  // namespace
