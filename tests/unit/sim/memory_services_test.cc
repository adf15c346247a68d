// simfw memory services: the start-up map, allocation types, coalescing, map keys, pool and faults.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/simfw.h"

namespace {

// Checks the simulator's page and pool allocators through the boot services table, comparing what
// the calls return with what the simulator itself reports: its memory map, map key, outstanding
// pool blocks and call log. SetUp resets the simulator, so a test starts from the start-up map
// with no allocations or faults left by another. Addresses written out in the tests depend on that
// start-up layout. The helper At finds the map entry for an address, so a test can follow how
// entries merge and split.
class MemoryServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { simfw::Reset(); }
  EFI_BOOT_SERVICES *bs() { return simfw::BootServices(); }

  // The descriptor covering an address, or a zero-page one.
  static EFI_MEMORY_DESCRIPTOR At(uint64_t address) {
    for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap())
      if (address >= d.PhysicalStart && address < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE) return d;
    // A zeroed descriptor has type 0, which is also EfiReservedMemoryType, so the page count and
    // not the type tells that nothing was found.
    return {};
  }
};

TEST_F(MemoryServicesTest, StartUpMapIsOrderedAndDescribesAPc) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map = simfw::MemoryMap();
  ASSERT_FALSE(map.empty());
  std::vector<uint32_t> types;
  for (size_t i = 0; i < map.size(); i++) {
    const EFI_MEMORY_DESCRIPTOR &d = map[i];
    types.push_back(d.Type);
    EXPECT_GT(d.NumberOfPages, 0u);
    // Entries may leave gaps between them but must not overlap or run backwards.
    if (i) EXPECT_GE(d.PhysicalStart, map[i - 1].PhysicalStart + map[i - 1].NumberOfPages * EFI_PAGE_SIZE);
    bool runtime_type = d.Type == EfiRuntimeServicesCode || d.Type == EfiRuntimeServicesData;
    if (runtime_type) EXPECT_TRUE(d.Attribute & EFI_MEMORY_RUNTIME);
    // Memory that a program may really read or write has to lie in the arena, while device windows
    // are just entries in the map with nothing behind them.
    bool backed = simfw::InArena(d.PhysicalStart, d.NumberOfPages * EFI_PAGE_SIZE);
    if (d.Type == EfiConventionalMemory || runtime_type || d.Type == EfiACPIReclaimMemory) EXPECT_TRUE(backed) << i;
    if (d.Type == EfiMemoryMappedIO) EXPECT_FALSE(backed) << i;
  }
  for (uint32_t type : {EfiReservedMemoryType, EfiBootServicesCode, EfiBootServicesData, EfiRuntimeServicesCode,
                        EfiRuntimeServicesData, EfiACPIReclaimMemory, EfiACPIMemoryNVS, EfiMemoryMappedIO, EfiConventionalMemory})
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << "type " << type;
  EXPECT_GE(map.back().PhysicalStart, 0xF0000000u);  // device windows just below 4 GiB

  // The map as GetMemoryMap reports it: exact size on a short buffer, a wider stride than the record.
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  // The failed call still fills in the size needed, the descriptor size and the version, and the
  // checks below use them.
  EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(descriptor_size, 48u);
  EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_EQ(size, map.size() * descriptor_size);
  std::vector<uint8_t> buffer(size);
  // One byte too few must be refused. The refusal also writes the full size back, which is why the
  // next call can succeed without setting size again.
  size -= 1;
  EXPECT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &descriptor_size, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &descriptor_size, &version),
            EFI_SUCCESS);
  EXPECT_EQ(key, simfw::MapKey());
  // Entries must be stepped through by descriptor_size: the third starts at 2 * 48 = 96 bytes.
  // Indexing by the 40-byte struct would land at 80, inside the second entry.
  auto *third = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data() + 2 * descriptor_size);
  EXPECT_EQ(third->PhysicalStart, map[2].PhysicalStart);
  EXPECT_EQ(third->Type, map[2].Type);
}

TEST_F(MemoryServicesTest, AllocationsCoalesceSplitAndChangeTheKey) {
  // Kept to compare with the map after everything is freed.
  const std::vector<EFI_MEMORY_DESCRIPTOR> initial = simfw::MemoryMap();
  uint64_t key = simfw::MapKey();
  EFI_PHYSICAL_ADDRESS a = 0, b = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &a), EFI_SUCCESS);
  EXPECT_NE(simfw::MapKey(), key);
  key = simfw::MapKey();
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &b), EFI_SUCCESS);
  EXPECT_NE(simfw::MapKey(), key);
  // The second block lies directly below the first. The merge checks that follow need this, and b
  // is therefore the start of the joined range.
  ASSERT_EQ(b + 2 * EFI_PAGE_SIZE, a) << "top-down allocations are neighbours";
  // Two neighbours of one type are one descriptor.
  EXPECT_EQ(At(a).Type, EfiLoaderData);
  EXPECT_EQ(At(a).PhysicalStart, b);
  // 4 + 2 pages in one entry. The map grows by one entry in total, not by one for each allocation.
  EXPECT_EQ(At(a).NumberOfPages, 6u);
  EXPECT_EQ(simfw::MemoryMap().size(), initial.size() + 1);

  // Freeing the lower part splits the descriptor; freeing the rest restores the start-up map.
  key = simfw::MapKey();
  ASSERT_EQ(bs()->FreePages(b, 2), EFI_SUCCESS);
  EXPECT_NE(simfw::MapKey(), key);
  EXPECT_EQ(At(b).Type, EfiConventionalMemory);
  // The entry that began at b now begins at a, with the 4 pages that are still allocated.
  EXPECT_EQ(At(a).PhysicalStart, a);
  EXPECT_EQ(At(a).NumberOfPages, 4u);
  ASSERT_EQ(bs()->FreePages(a, 4), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> after = simfw::MemoryMap();
  ASSERT_EQ(after.size(), initial.size());
  for (size_t i = 0; i < after.size(); i++) {
    EXPECT_EQ(after[i].PhysicalStart, initial[i].PhysicalStart);
    EXPECT_EQ(after[i].NumberOfPages, initial[i].NumberOfPages);
    EXPECT_EQ(after[i].Type, initial[i].Type);
  }

  // Runtime allocations carry the runtime attribute, loader ones do not.
  EFI_PHYSICAL_ADDRESS runtime = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &runtime), EFI_SUCCESS);
  EXPECT_TRUE(At(runtime).Attribute & EFI_MEMORY_RUNTIME);
  EXPECT_FALSE(At(a).Attribute & EFI_MEMORY_RUNTIME);
}

TEST_F(MemoryServicesTest, MaxAddressAndAddressAllocations) {
  // The limit goes in and the chosen address comes out through the same variable. The limit is the
  // last byte that may be used: 3 pages ending by 0x1FFFFF can start no higher than 0x1FD000.
  EFI_PHYSICAL_ADDRESS low = 0x1FFFFF;
  ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderCode, 3, &low), EFI_SUCCESS);
  EXPECT_LE(low + 3 * EFI_PAGE_SIZE - 1, 0x1FFFFFu);
  EXPECT_EQ(low % EFI_PAGE_SIZE, 0u);
  EFI_PHYSICAL_ADDRESS too_low = 0xFFFFF;  // below all free memory
  EXPECT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &too_low), EFI_OUT_OF_RESOURCES);

  // 16 pages from here cover 0x400000 to 0x40FFFF, the used range that the refused cases and the
  // frees below are measured against.
  EFI_PHYSICAL_ADDRESS fixed = 0x400000;
  ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 16, &fixed), EFI_SUCCESS);
  EXPECT_EQ(fixed, 0x400000u);
  struct Case {
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
    const char *why;
  };
  // The address of firmware data is looked up in the map, so the cases do not depend on where the
  // simulator places it.
  const uint64_t runtime_data = [] {
    for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap())
      if (d.Type == EfiRuntimeServicesData) return d.PhysicalStart;
    return uint64_t(0);
  }();
  // The second case covers 0x3FF000 to 0x400FFF: its first page is outside the used range, but its
  // second is the first used page, so the whole request must fail.
  const Case refused[] = {
      {0x400000, 1, "the start of a used range"},
      {0x3FF000, 2, "a range reaching into a used one"},
      {0x40F000, 1, "the last used page"},
      {runtime_data, 1, "firmware memory"},
      {0x500800, 1, "an unaligned address"},
      {0xFEE00000, 1, "device memory"},
  };
  for (const Case &c : refused) {
    // AllocatePages takes a pointer it may write through, so the constant case is copied.
    EFI_PHYSICAL_ADDRESS address = c.address;
    EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, c.pages, &address), EFI_NOT_FOUND) << c.why;
  }
  // Only pages handed out by AllocatePages can be freed.
  EXPECT_EQ(bs()->FreePages(0x800000, 1), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->FreePages(runtime_data, 1), EFI_NOT_FOUND);
  // An unaligned address is an invalid parameter when freeing, but was EFI_NOT_FOUND when
  // allocating at a fixed address.
  EXPECT_EQ(bs()->FreePages(0x400800, 1), EFI_INVALID_PARAMETER);
  // Two pages from 0x40F000 end at 0x410FFF, one page past the allocation. Nothing may be freed
  // then, and the next call, which includes page 0x40F000, shows that it is still allocated.
  EXPECT_EQ(bs()->FreePages(0x40F000, 2), EFI_NOT_FOUND) << "partly outside the allocation";
  EXPECT_EQ(bs()->FreePages(0x408000, 8), EFI_SUCCESS) << "the upper half of an allocation";

  EFI_PHYSICAL_ADDRESS bad = 0;
  // EfiConventionalMemory marks free pages, so it cannot be the type of an allocation. The pool
  // call refuses it too.
  EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->AllocatePages(MaxAllocateType, EfiLoaderData, 1, &bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryServicesTest, PoolRecordsTypeAndRefusesUnknownBlocks) {
  void *block = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiRuntimeServicesData, 100, &block), EFI_SUCCESS);
  std::vector<simfw::PoolBlock> pool = simfw::OutstandingPool();
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].address, block);
  EXPECT_EQ(pool[0].size, 100u);
  EXPECT_EQ(pool[0].type, EfiRuntimeServicesData);
  // The last of the 100 bytes is read, so the fill must reach the end of the block. Code that
  // expects zeroed pool then fails here too.
  EXPECT_EQ(static_cast<uint8_t *>(block)[99], 0xAF) << "fresh memory is not zero";

  int on_stack = 0;
  EXPECT_EQ(bs()->FreePool(&on_stack), EFI_INVALID_PARAMETER);
  // A pointer into a live block is refused: just the exact address that was handed out frees it.
  EXPECT_EQ(bs()->FreePool(static_cast<uint8_t *>(block) + 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->FreePool(block), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(block), EFI_INVALID_PARAMETER) << "a second free";
  EXPECT_TRUE(simfw::OutstandingPool().empty());
  EXPECT_EQ(bs()->AllocatePool(EfiConventionalMemory, 8, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryServicesTest, InjectedAllocationFailuresHitTheCountedCalls) {
  // The arguments are the first call to fail, counted from 1, and how many fail in a row: calls 2
  // and 3 fail and call 4 works again. With one argument, a single call fails.
  simfw::FailAllocatePages(2, 2);
  simfw::FailAllocatePool(1);
  std::vector<EFI_STATUS> pages;
  for (int i = 0; i < 4; i++) {
    EFI_PHYSICAL_ADDRESS address = 0;
    pages.push_back(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &address));
  }
  EXPECT_EQ(pages, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, EFI_SUCCESS}));
  void *block = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &block), EFI_SUCCESS);
  bs()->FreePool(block);

  std::vector<simfw::CallRecord> calls = simfw::CallsTo("AllocatePages");
  // Calls that failed are logged as well, with the status they returned.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(calls[0].args[2], 1u);  // the page count
  // The logged arguments are in call order: AllocateAnyPages is 0, EfiLoaderData is 2, and one
  // page is asked for.
  EXPECT_NE(calls[0].Line().find("AllocatePages(0x0, 0x2, 0x1"), std::string::npos) << calls[0].Line();
}

TEST_F(MemoryServicesTest, ResetGivesAFreshMachine) {
  // Simulated physical addresses can be used as plain pointers. The test marks this page so that
  // it can see whether the reset clears memory.
  EFI_PHYSICAL_ADDRESS fixed = 0x300000;
  ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &fixed), EFI_SUCCESS);
  *reinterpret_cast<uint32_t *>(fixed) = 0x12345678;
  void *block = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 16, &block), EFI_SUCCESS);
  simfw::Reset();
  EXPECT_TRUE(simfw::OutstandingPool().empty());
  // The address stays readable after the reset even though the page is no longer allocated.
  EXPECT_EQ(*reinterpret_cast<uint32_t *>(0x300000), 0u);
  // Succeeds just because the reset also dropped the earlier allocation of this page. It is the
  // one call in the log, so the calls made before the reset are gone from it.
  EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &fixed), EFI_SUCCESS);
  EXPECT_TRUE(simfw::CallLog().size() == 1);
}

}  // namespace
