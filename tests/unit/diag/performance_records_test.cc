// Performance records on the simulated firmware, read back from the buffer the kernel would receive.
#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag/performance_records.h"
#include "efi/cpu_arch.h"
#include "lib/firmware_services.h"
#include "platform/settings.h"
#include "unit/lib/lib_machine.h"

namespace {

// Records performance marks and parses the raw buffer again, as a reader that knows only its
// layout would. Request sets a firmware variable, PerfInit uses it up and allocates the buffer,
// PerfMark appends to it, and PerfHandOff publishes its address and size. Buffer finds the current
// address and Records walks the bytes behind the header into these structures. A buffer supplied
// by the caller needs no request. The recording is shared by the whole process, so it has to be
// stopped before another test starts.
struct ReadRecord {
  UINT32 kind, area;
  UINT64 ms, tsc;
  std::string text;
  bool padding_zero;
};

class PerformanceRecords : public LibMachine {
 protected:
  void TearDown() override {
    // Stopped while the simulated machine that owns the buffer's pages is still there.
    PerfStop();
    LibMachine::TearDown();
  }
  void Request() {
    simfw::PutVariable(kOrvelBootVariableGuid, u"efiboot-perf-record", EFI_VARIABLE_NON_VOLATILE |
                       EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
  }
  static const PerfBuffer *Buffer() {
    // The address stays 0 when nothing is being recorded, which makes the result null. Fetch it
    // again after marks that may overflow the buffer, because growing moves it.
    UINT32 address = 0, size = 0;
    PerfGetBootArgsRange(&address, &size);
    return reinterpret_cast<const PerfBuffer *>(static_cast<uintptr_t>(address));
  }
  static std::vector<ReadRecord> Records(const PerfBuffer *b) {
    std::vector<ReadRecord> out;
    // Each record is a 24-byte head followed by its text area, and BytesUsed counts the 64-byte
    // header too. One "Start" record therefore ends at 64 + 24 + 8 = 96.
    const UINT8 *p = reinterpret_cast<const UINT8 *>(b) + sizeof(PerfBuffer);
    const UINT8 *end = reinterpret_cast<const UINT8 *>(b) + b->BytesUsed;
    while (p + sizeof(PerfRecord) <= end) {
      PerfRecord head;
      memcpy(&head, p, sizeof(head));
      const char *text = reinterpret_cast<const char *>(p + sizeof(head));
      ReadRecord r = {head.Kind, head.TextAreaLength, head.Milliseconds, head.TimeStamp, text, true};
      // Starts at the terminator, so for "Start" in 8 bytes it checks offsets 5, 6 and 7.
      for (UINT32 i = r.text.size(); i < head.TextAreaLength; i++) r.padding_zero &= text[i] == 0;
      out.push_back(r);
      p += sizeof(head) + head.TextAreaLength;
    }
    // A wrong area length would make the walk stop short of the used size or step over it.
    EXPECT_EQ(p, end) << "records do not end at the used size";
    return out;
  }
};

TEST_F(PerformanceRecords, NothingIsRecordedUnlessRequested) {
  EXPECT_EQ(PerfInit(nullptr, 0), EFI_NOT_STARTED);
  PerfMark("Start");
  PerfLogProcessorState();
  EXPECT_FALSE(PerfIsRecording());
  EXPECT_EQ(Buffer(), nullptr);
  // A boot without a request must not cost even one page.
  EXPECT_TRUE(simfw::CallsTo("AllocatePages").empty());
  EXPECT_EQ(PerfHandOff(), EFI_NOT_STARTED);
  EXPECT_FALSE(simfw::FindVariable(kOrvelBootVariableGuid, u"efiboot-perf-record-data"));
}

TEST_F(PerformanceRecords, OneRequestCoversOneBoot) {
  Request();
  ASSERT_EQ(PerfInit(nullptr, 0), EFI_SUCCESS);
  EXPECT_TRUE(PerfIsRecording());
  // The variable is non-volatile, so unless PerfInit deleted it each later boot would record as
  // well.
  EXPECT_FALSE(simfw::FindVariable(kOrvelBootVariableGuid, u"efiboot-perf-record"));
  PerfStop();
  // The next boot on the same machine finds no request.
  EXPECT_EQ(PerfInit(nullptr, 0), EFI_NOT_STARTED);
  EXPECT_FALSE(PerfIsRecording());
}

TEST_F(PerformanceRecords, BufferLayoutAndRecordSizes) {
  Request();
  ASSERT_EQ(PerfInit(nullptr, 0), EFI_SUCCESS);
  const PerfBuffer *b = Buffer();
  ASSERT_NE(b, nullptr);
  UINT64 address = reinterpret_cast<uintptr_t>(b);
  // The range for the boot arguments has a 32-bit address, so the whole buffer has to lie below 4
  // GiB.
  EXPECT_LT(address + kPerfInitialBufferSize, UINT64_C(0x100000000));
  // An operating system keeps ACPI reclaim memory until it decides to free it, so the records
  // outlive the boot services.
  EXPECT_EQ(MapTypeAt(address), EfiACPIReclaimMemory);
  // The signature fills its eight bytes without a terminator, hence the explicit length.
  EXPECT_EQ(std::string(b->Signature, 8), "bifeltoo");
  EXPECT_EQ(b->RecordCount, 0u);
  EXPECT_EQ(b->BytesUsed, 64u);
  for (UINT8 z : b->Reserved) EXPECT_EQ(z, 0);

  PerfMark("Start");           // 5 characters: 8 bytes of text area
  PerfMark("%s", "1234567");   // 7: still 8
  PerfMark("Start %s", "X");   // 7 again, formatted
  PerfMark("12345678\n");      // 8 once the newline is dropped: 16
  PerfMark("two\n\n");         // only one newline goes
  PerfMark("%s", std::string(300, 'a').c_str());  // cut at 255 characters
  EXPECT_EQ(b->RecordCount, 6u);
  std::vector<ReadRecord> r = Records(b);
  ASSERT_EQ(r.size(), 6u);
  const struct {
    const char *text;
    UINT32 area;
  } expected[] = {{"Start", 8}, {"1234567", 8}, {"Start X", 8}, {"12345678", 16}, {"two\n", 8}};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(r[i].kind, kPerfRecordText) << i;
    EXPECT_EQ(r[i].text, expected[i].text) << i;
    EXPECT_EQ(r[i].area, expected[i].area) << i;
    EXPECT_TRUE(r[i].padding_zero) << i;
  }
  EXPECT_EQ(r[5].text, std::string(255, 'a'));
  // 255 characters and the terminator fill the area exactly, with no padding.
  EXPECT_EQ(r[5].area, 256u);
  // The sum is 64 + 144 + 304 = 512 bytes, far below the initial size, so the buffer has not moved
  // and b is still valid.
  EXPECT_EQ(b->BytesUsed, 64u + 24 * 6 + 8 + 8 + 8 + 16 + 8 + 256);
  for (size_t i = 1; i < r.size(); i++) EXPECT_GT(r[i].tsc, r[i - 1].tsc) << i;
}

TEST_F(PerformanceRecords, TheBufferGrowsUntilHandedOffThenDropsWhatDoesNotFit) {
  Request();
  ASSERT_EQ(PerfInit(nullptr, 0), EFI_SUCCESS);
  const PerfBuffer *first = Buffer();
  UINT64 first_address = reinterpret_cast<uintptr_t>(first);
  const std::string text(100, 'p');  // 24 + 104 bytes each
  int marks = 0;
  // Ends with the mark that no longer fitted and caused the move. From here on only the old
  // buffer's address may be used, not its contents.
  while (Buffer() == first) {
    PerfMark("%s", text.c_str());
    marks++;
  }
  const PerfBuffer *grown = Buffer();
  // 4032 bytes behind the header hold 31 records of 128, and the 32nd triggers the growth: 64 + 32
  // * 128 = 4160 is more than 4096.
  EXPECT_EQ(marks, (4096 - 64) / 128 + 1);
  EXPECT_EQ(grown->RecordCount, static_cast<UINT32>(marks));
  EXPECT_EQ(Records(grown).front().text, text);
  EXPECT_NE(MapTypeAt(first_address), EfiACPIReclaimMemory);  // the old buffer went back
  EXPECT_EQ(MapTypeAt(reinterpret_cast<uintptr_t>(grown)), EfiACPIReclaimMemory);
  UINT32 address = 0, size = 0;
  PerfGetBootArgsRange(&address, &size);
  // The size is the capacity, not the bytes in use.
  EXPECT_EQ(size, 8192u);

  ASSERT_EQ(PerfHandOff(), EFI_SUCCESS);
  simfw::Variable v;
  ASSERT_TRUE(simfw::FindVariable(kOrvelBootVariableGuid, u"efiboot-perf-record-data", &v));
  // Without the non-volatile attribute the address disappears at the next reset, when it would
  // point at nothing useful.
  EXPECT_EQ(v.attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  ASSERT_EQ(v.data.size(), 4u);
  UINT32 published;
  memcpy(&published, v.data.data(), 4);
  EXPECT_EQ(published, address);
  ASSERT_TRUE(simfw::FindVariable(kOrvelBootVariableGuid, u"efiboot-perf-record-data-size", &v));
  ASSERT_EQ(v.data.size(), 4u);
  memcpy(&published, v.data.data(), 4);
  EXPECT_EQ(published, 8192u);

  // Fill what is left; past that, marks are dropped and the buffer stays put.
  while (grown->BytesUsed + 128 <= 8192) PerfMark("%s", text.c_str());
  // 63 records fit, using 64 + 63 * 128 = 8128 bytes. The 64 left are too few for another 128 but
  // enough for "short", which takes 24 + 8 = 32. The buffer cannot move any more because its
  // address has been published.
  UINT32 count = grown->RecordCount, used = grown->BytesUsed;
  PerfMark("%s", text.c_str());
  EXPECT_EQ(Buffer(), grown);
  EXPECT_EQ(grown->RecordCount, count);
  EXPECT_EQ(grown->BytesUsed, used);
  PerfMark("short");  // a smaller one still fits
  EXPECT_EQ(grown->RecordCount, count + 1);
}

TEST_F(PerformanceRecords, ACallerBufferIsClaimedAndNeverGrows) {
  // Any free range of at least four pages from 1 MiB upwards will do; PerfInit itself has to claim
  // the page.
  EFI_PHYSICAL_ADDRESS free_page = 0;
  for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap())
    if (d.Type == EfiConventionalMemory && d.NumberOfPages >= 4 && d.PhysicalStart >= 0x100000) {
      free_page = d.PhysicalStart;
      break;
    }
  ASSERT_NE(free_page, 0u);
  void *buffer = reinterpret_cast<void *>(free_page);
  EXPECT_EQ(PerfInit(buffer, 32), EFI_INVALID_PARAMETER);  // smaller than its header
  ASSERT_EQ(PerfInit(buffer, 256), EFI_SUCCESS);
  EXPECT_EQ(MapTypeAt(free_page), EfiACPIReclaimMemory);
  PerfMark("Start");                                  // 32 bytes
  PerfMark("%s", std::string(120, 'x').c_str());      // 24 + 128: 64 + 32 + 152 = 248
  PerfMark("End");                                    // would need 280
  EXPECT_EQ(Buffer(), buffer);
  const PerfBuffer *b = static_cast<const PerfBuffer *>(buffer);
  EXPECT_EQ(b->RecordCount, 2u);
  EXPECT_EQ(b->BytesUsed, 248u);
  // 4 GiB is the first address that the 32-bit range cannot express.
  EXPECT_EQ(PerfInit(reinterpret_cast<void *>(UINT64_C(0x100000000)), 4096), EFI_INVALID_PARAMETER);
}

// A timer of 1 ns ticks that the test moves by hand.
UINT64 gTimerValue;
EFI_STATUS EFIAPI FakeTimer(EFI_CPU_ARCH_PROTOCOL *, UINT32 index, UINT64 *value, UINT64 *period) {
  if (index != 0) return EFI_INVALID_PARAMETER;
  *value = gTimerValue;
  // A tick of 1,000,000 femtoseconds is one nanosecond, which makes 1,000,000 ticks per
  // millisecond.
  if (period) *period = 1000000;  // femtoseconds
  return EFI_SUCCESS;
}

TEST_F(PerformanceRecords, ClockComesFromTheCpuTimerWhenThereIsOne) {
  Request();
  ASSERT_EQ(PerfInit(nullptr, 0), EFI_SUCCESS);
  PerfMark("no timer");
  EXPECT_EQ(Buffer()->TicksPerMillisecond, 0u);
  EXPECT_EQ(Buffer()->StartMilliseconds, ~0ull);
  EXPECT_EQ(Records(Buffer())[0].ms, ~0ull);
  PerfStop();

  static EFI_CPU_ARCH_PROTOCOL cpu = {};
  cpu.GetTimerValue = FakeTimer;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gFirmware.BootServices->InstallProtocolInterface(&handle, &EFI_CPU_ARCH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                          &cpu),
            EFI_SUCCESS);
  gTimerValue = 7'500'000;
  Request();
  ASSERT_EQ(PerfInit(nullptr, 0), EFI_SUCCESS);
  gTimerValue = 12'999'999;
  PerfMark("timed");
  const PerfBuffer *b = Buffer();
  EXPECT_EQ(b->TicksPerMillisecond, 1000000u);
  EXPECT_EQ(b->StartMilliseconds, 7u);
  EXPECT_EQ(Records(b)[0].ms, 12u);
}

class PerformanceRecordsOnASpeedSteppingProcessor : public PerformanceRecords {
 protected:
  simfw::MachineConfig Machine() override {
    simfw::MachineConfig config;
    simfw::Reset(config);  // to read the default leaf that the override extends
    SimCpuidResult leaf1 = SimProcessorCpuid(1, 0);
    // Setting single bits in the default leaf keeps the processor's other features as they were.
    leaf1.ecx |= 1u << 7;
    leaf1.edx |= 1u << 29;
    config.processor.cpuid_overrides[simfw::CpuidKey(1, simfw::kAnySubleaf)] = leaf1;
    config.processor.msrs[0x198] = 0x1F00001A00ull;
    config.processor.msrs[0x199] = 0x1A00;
    config.processor.msrs[0x19C] = 0x88440000;
    return config;
  }
};

TEST_F(PerformanceRecordsOnASpeedSteppingProcessor, ProcessorStateIsMarked) {
  Request();
  ASSERT_EQ(PerfInit(nullptr, 0), EFI_SUCCESS);
  PerfLogProcessorState();
  std::vector<ReadRecord> r = Records(Buffer());
  ASSERT_EQ(r.size(), 2u);
  // The status register holds 0x1F00001A00, but only its low part appears in the text.
  EXPECT_EQ(r[0].text, "PERF_STS 0x1a00, PERF_CTL 0x1a00");
  EXPECT_EQ(r[1].text, "THERM_STATUS 0x88440000");
}

}  // namespace
