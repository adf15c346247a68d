/*
 * Checks the allocator that stacks kernel blocks one after another, at physical addresses taken
 * from the low 30 bits of their kernel addresses. The first block needs a kernel address from the
 * caller; a later one may pass 0 and is put at the current end, and both its rounded size and its
 * address are written back. The two range getters show what has been recorded, and the call log
 * shows whether the firmware was asked at all. Blocks are given back from the top down, so the
 * order of calls within a test matters.
 */
#include <gmock/gmock.h>

#include "unit/lib/lib_machine.h"

namespace {

// Picks a base that is free in the simulated map, so the tests hold for whatever memory layout the
// machine has.
class KernelMemory : public LibMachine {
 protected:
  void SetUp() override {
    // The base class resets the machine, so this has to run before the memory map is read.
    LibMachine::SetUp();
    // A kernel address whose low 30 bits land in free memory of the simulated machine.
    for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap()) {
      // Start no lower than 16 MB. For a descriptor that ends below that, the clamped start lies
      // past its end and the size test rejects it.
      UINT64 start = d.PhysicalStart > 0x1000000 ? d.PhysicalStart : 0x1000000;
      UINT64 end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
      // Asks for 256 free pages (1 MB) that end at or below 1 GB, because an address of 1 GB or
      // more would lose bits when cut to 30.
      if (d.Type == EfiConventionalMemory && start + 256 * EFI_PAGE_SIZE <= end && start + 256 * EFI_PAGE_SIZE <= 0x40000000) {
        base_physical_ = start;
        break;
      }
    }
    ASSERT_NE(base_physical_, 0u);
    // The base fits in 30 bits and the constant has those bits clear, so the OR can be undone:
    // 0x1000000 becomes 0xFFFFFF8001000000 and maps back to 0x1000000.
    base_kernel_ = 0xFFFFFF8000000000ull | base_physical_;
  }
  UINT64 base_physical_ = 0, base_kernel_ = 0;
};

TEST_F(KernelMemory, NothingIsPlacedWithoutAnAddressBeforeTheFirstBlock) {
  UINT64 size = 0x1000, kernel = 0;
  EXPECT_EQ(AllocateKernelMemory(&size, &kernel), 0u);
  EXPECT_EQ(AllocateKernelMemory(&size, nullptr), 0u);
  EXPECT_TRUE(simfw::CallsTo("AllocatePages").empty());
  UINT64 start, end;
  GetKernelMemoryRange(&start, &end);
  // With no block recorded the range is inverted, start all ones and end 0.
  EXPECT_EQ(start, ~0ull);
  EXPECT_EQ(end, 0u);
}

TEST_F(KernelMemory, BlocksFollowEachOtherAtTheirPhysicalAddresses) {
  // 0x1801 bytes round up to 0x2000, which is the two pages expected in the firmware call below.
  UINT64 size = 0x1801, kernel = base_kernel_;
  EXPECT_EQ(AllocateKernelMemory(&size, &kernel), base_physical_);
  EXPECT_EQ(size, 0x2000u);
  EXPECT_EQ(MapTypeAt(base_physical_), EfiLoaderData);
  auto calls = simfw::CallsTo("AllocatePages");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], static_cast<UINT64>(AllocateAddress));
  EXPECT_EQ(calls[0].args[2], 2u);

  UINT64 second_size = 10, second_kernel = 0;
  // The second block starts where the rounded first one ends, not at 0x1801. Its 10 bytes take a
  // whole page, which moves the end to base + 0x3000.
  EXPECT_EQ(AllocateKernelMemory(&second_size, &second_kernel), base_physical_ + 0x2000);
  EXPECT_EQ(second_kernel, base_kernel_ + 0x2000);
  EXPECT_EQ(second_size, 0x1000u);

  // A size of 0 allocates nothing and answers the current end.
  UINT64 empty = 0, at = 0;
  // Emptied here so that the check below sees only what the zero-size request does.
  simfw::ClearCallLog();
  EXPECT_EQ(AllocateKernelMemory(&empty, &at), base_physical_ + 0x3000);
  EXPECT_EQ(empty, 0u);
  EXPECT_EQ(at, base_kernel_ + 0x3000);
  EXPECT_TRUE(simfw::CallsTo("AllocatePages").empty());

  UINT64 start, end, kstart, kend;
  GetKernelMemoryRange(&start, &end);
  GetKernelAddressRange(&kstart, &kend);
  EXPECT_EQ(start, base_physical_);
  EXPECT_EQ(end, base_physical_ + 0x3000);
  EXPECT_EQ(kstart, base_kernel_);
  EXPECT_EQ(kend, base_kernel_ + 0x3000);
}

TEST_F(KernelMemory, OnlyTheLastBlockCanBeReleased) {
  UINT64 size = 0x2000, kernel = base_kernel_;
  UINT64 first = AllocateKernelMemory(&size, &kernel);
  UINT64 second_size = 0x1000, second_kernel = 0;
  UINT64 second = AllocateKernelMemory(&second_size, &second_kernel);

  simfw::ClearCallLog();
  FreeKernelMemory(first, base_kernel_, 0x2000);  // not the top: nothing happens
  EXPECT_TRUE(simfw::CallsTo("FreePages").empty());
  UINT64 start, end;
  GetKernelMemoryRange(&start, &end);
  EXPECT_EQ(end, second + 0x1000);

  // The second block ends at the recorded end, so it can go: its page turns back into free memory
  // and the end drops to its start.
  FreeKernelMemory(second, second_kernel, 0x1000);
  EXPECT_EQ(MapTypeAt(second), EfiConventionalMemory);
  GetKernelMemoryRange(&start, &end);
  EXPECT_EQ(end, second);
  // The next block takes the released place.
  UINT64 again = 0x1000, again_kernel = 0;
  EXPECT_EQ(AllocateKernelMemory(&again, &again_kernel), second);
}

TEST_F(KernelMemory, FailedAndOversizedPlacementsReportAndReturnZero) {
  simfw::ClearConsoleText();
  simfw::FailAllocatePages(1);
  UINT64 size = 0x3000, kernel = base_kernel_;
  EXPECT_EQ(AllocateKernelMemory(&size, &kernel), 0u);
  char expected[96];
  // 0x3000 bytes are 3 pages, and type 2 is AllocateAddress.
  snprintf(expected, sizeof(expected), "Error allocating 0x3 pages at 0x%016llx alloc type 2\r\n",
           static_cast<unsigned long long>(base_physical_));
  EXPECT_EQ(simfw::ConsoleText(), expected);
  UINT64 start, end;
  GetKernelMemoryRange(&start, &end);
  // The failed block left no trace in the range, so the end is still 0.
  EXPECT_EQ(end, 0u);

  // A size whose rounded value does not fit the 32-bit record is refused before anything is allocated.
  UINT64 huge = UINT64_C(0x100000000), huge_kernel = base_kernel_;
  simfw::ClearCallLog();
  EXPECT_EQ(AllocateKernelMemory(&huge, &huge_kernel), 0u);
  EXPECT_TRUE(simfw::CallsTo("AllocatePages").empty());
  // On refusal the caller's size stays as it was passed in.
  EXPECT_EQ(huge, UINT64_C(0x100000000));
}

// A kernel image may end at the very top of the kernel address space; whatever follows it has no room there.
TEST_F(KernelMemory, ABlockPastTheTopOfTheKernelAddressSpaceIsRefused) {
  const UINT64 top_page = 0xFFFFFFFFFFFFF000ull;
  const UINT64 last_kernel = top_page - 0x1000;  // physical: the low 30 bits
  // The last two pages of the address space start at 0xFFFFFFFFFFFFE000, whose low 30 bits are
  // 0x3FFFE000.
  const UINT64 last_physical = KernelToPhysical(last_kernel);
  if (last_physical < base_physical_ || MapTypeAt(last_physical) != EfiConventionalMemory ||
      MapTypeAt(last_physical + 0x2000) != EfiConventionalMemory)
    GTEST_SKIP() << "the top of the kernel space does not fall in free memory of this machine";
  UINT64 size = 0x1000, kernel = last_kernel;
  ASSERT_EQ(AllocateKernelMemory(&size, &kernel), last_physical);
  UINT64 ends = 0x1000, ends_kernel = 0;  // ends exactly at the top page's end: 2^64 wraps to 0
  simfw::ClearCallLog();
  simfw::ClearConsoleText();
  EXPECT_EQ(AllocateKernelMemory(&ends, &ends_kernel), 0u);
  EXPECT_TRUE(simfw::CallsTo("AllocatePages").empty());
  // The refusal prints the same kind of message as a firmware failure, although no firmware call
  // was made.
  EXPECT_NE(simfw::ConsoleText().find("Error allocating 0x1 pages"), std::string::npos);
  UINT64 kstart, kend;
  GetKernelAddressRange(&kstart, &kend);
  EXPECT_EQ(kstart, last_kernel);
  EXPECT_EQ(kend, top_page);
  // A block that still fits below the top is placed.
  UINT64 zero = 0, zero_kernel = 0;
  // The size is 0, so this answers the current end, which shows that the refused block did not
  // move it.
  EXPECT_EQ(AllocateKernelMemory(&zero, &zero_kernel), last_physical + 0x1000);
  EXPECT_EQ(zero_kernel, top_page);
}

TEST(KernelToPhysical, KeepsTheLow30Bits) {
  EXPECT_EQ(KernelToPhysical(0xFFFFFF8000200000ull), 0x200000u);
  // Bit 30 is the first one dropped: 0x7FFFFFFF loses only that bit, and 0x40000000 consists of
  // nothing else.
  EXPECT_EQ(KernelToPhysical(0x7FFFFFFFull), 0x3FFFFFFFu);
  EXPECT_EQ(KernelToPhysical(0x40000000ull), 0u);
}

}  // namespace
