// The memory-map helpers on maps with the firmware's descriptor stride (larger than the record).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/memory_map.h"

namespace {

constexpr UINTN kStride = 48;

struct Map {
  std::vector<UINT8> bytes;
  size_t count = 0;

  explicit Map(size_t room) : bytes(room * kStride, 0xEE) {}
  EFI_MEMORY_DESCRIPTOR *At(size_t i) { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(&bytes[i * kStride]); }
  EFI_MEMORY_DESCRIPTOR *Start() { return At(0); }
  EFI_MEMORY_DESCRIPTOR *End() { return At(count); }
  // The 8 bytes behind the record carry a tag, so that tests see whole descriptors move.
  void Add(UINT32 type, UINT64 start, UINT64 pages, UINT64 attribute = 0, UINT64 tag = 0, UINT64 virt = 0) {
    EFI_MEMORY_DESCRIPTOR d = {type, 0, start, virt, pages, attribute};
    memcpy(At(count), &d, sizeof(d));
    memcpy(reinterpret_cast<UINT8 *>(At(count)) + sizeof(d), &tag, sizeof(tag));
    count++;
  }
  UINT64 Tag(size_t i) {
    UINT64 tag;
    memcpy(&tag, reinterpret_cast<UINT8 *>(At(i)) + sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(tag));
    return tag;
  }
};

TEST(MemoryMap, SortIsAscendingAndStable) {
  Map map(8);
  map.Add(EfiConventionalMemory, 0x5000, 1, 0, 1);
  map.Add(EfiLoaderData, 0x1000, 1, 0, 2);
  map.Add(EfiLoaderCode, 0x5000, 1, 0, 3);
  map.Add(EfiBootServicesData, 0x3000, 1, 0, 4);
  map.Add(EfiACPIReclaimMemory, 0x5000, 1, 0, 5);
  map.Add(EfiReservedMemoryType, 0x0, 1, 0, 6);
  ASSERT_EQ(SortMemoryMap(map.Start(), map.End(), kStride), EFI_SUCCESS);
  const UINT64 tags[] = {6, 2, 4, 1, 3, 5};  // the three at 0x5000 keep their order
  for (size_t i = 0; i < map.count; i++) EXPECT_EQ(map.Tag(i), tags[i]) << i;
  EXPECT_EQ(SortMemoryMap(map.Start(), map.End(), 24), EFI_INVALID_PARAMETER);
}

TEST(MemoryMap, CompactAndCountKeepOnlyRuntimeDescriptors) {
  Map map(8);
  map.Add(EfiRuntimeServicesCode, 0x1000, 2, EFI_MEMORY_RUNTIME, 1);
  map.Add(EfiConventionalMemory, 0x3000, 5, 0, 2);
  map.Add(EfiReservedMemoryType, 0x9000, 7, EFI_MEMORY_RUNTIME, 3);  // type 0 never counts
  map.Add(EfiRuntimeServicesData, 0x10000, 3, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB, 4);
  map.Add(EfiMemoryMappedIO, 0xFED00000, 1, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC, 5);
  UINTN count = 0;
  UINT64 pages = 0;
  ASSERT_EQ(CountRuntimePages(map.Start(), map.End(), kStride, &count, &pages), EFI_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(pages, 6u);

  EFI_MEMORY_DESCRIPTOR *end = map.End();
  ASSERT_EQ(CompactRuntimeMap(map.Start(), &end, kStride), EFI_SUCCESS);
  ASSERT_EQ(end, map.At(3));
  EXPECT_EQ(map.Tag(0), 1u);
  EXPECT_EQ(map.Tag(1), 4u);
  EXPECT_EQ(map.Tag(2), 5u);
}

TEST(MemoryMap, SplitCutsLeadingAndTrailingParts) {
  struct Row {
    int line;
    UINT64 address, pages;
    // Expected: the found descriptor, then the appended ones (start, pages).
    UINT64 found_start, found_pages;
    std::vector<std::pair<UINT64, UINT64>> appended;
  } rows[] = {
      {__LINE__, 0x20000, 16, 0x20000, 16, {}},                     // exact fit
      {__LINE__, 0x20000, 4, 0x20000, 4, {{0x24000, 12}}},          // trailing part only
      {__LINE__, 0x23000, 4, 0x23000, 4, {{0x20000, 3}, {0x27000, 9}}},
      {__LINE__, 0x2C000, 8, 0x2C000, 4, {{0x20000, 12}}},          // the descriptor ends earlier
      {__LINE__, 0x22800, 1, 0x23000, 1, {{0x20000, 3}, {0x24000, 12}}},  // unaligned: the lead rounds up
  };
  for (const Row &r : rows) {
    Map map(6);
    map.Add(EfiConventionalMemory, 0x1000, 4, 0, 1);
    map.Add(EfiConventionalMemory, 0x20000, 16, EFI_MEMORY_WB, 2, 0x80020000);
    EFI_MEMORY_DESCRIPTOR *append = map.End(), *found = nullptr;
    ASSERT_EQ(SplitMemoryDescriptor(map.Start(), map.End(), &append, &found, kStride, r.address, r.pages),
              EFI_SUCCESS)
        << "line " << r.line;
    ASSERT_EQ(found, map.At(1)) << "line " << r.line;
    EXPECT_EQ(found->PhysicalStart, r.found_start) << "line " << r.line;
    EXPECT_EQ(found->VirtualStart, r.found_start + 0x80000000) << "line " << r.line;
    EXPECT_EQ(found->NumberOfPages, r.found_pages) << "line " << r.line;
    ASSERT_EQ(append, map.At(2 + r.appended.size())) << "line " << r.line;
    for (size_t i = 0; i < r.appended.size(); i++) {
      EFI_MEMORY_DESCRIPTOR *d = map.At(2 + i);
      EXPECT_EQ(d->PhysicalStart, r.appended[i].first) << "line " << r.line << " part " << i;
      EXPECT_EQ(d->NumberOfPages, r.appended[i].second) << "line " << r.line << " part " << i;
      EXPECT_EQ(d->VirtualStart, d->PhysicalStart + 0x80000000) << "line " << r.line << " part " << i;
      EXPECT_EQ(d->Attribute, EFI_MEMORY_WB) << "line " << r.line << " part " << i;
      EXPECT_EQ(map.Tag(2 + i), 2u) << "line " << r.line << " part " << i;  // the whole descriptor was copied
    }
  }
}

TEST(MemoryMap, RuntimePageSumSaturatesInsteadOfWrapping) {
  Map map(4);
  map.Add(EfiRuntimeServicesData, 0x1000, UINT64_C(1) << 63, EFI_MEMORY_RUNTIME);
  map.Add(EfiRuntimeServicesCode, 0x2000, UINT64_C(1) << 63, EFI_MEMORY_RUNTIME);
  map.Add(EfiRuntimeServicesCode, 0x3000, 5, EFI_MEMORY_RUNTIME);
  UINTN count = 0;
  UINT64 pages = 0;
  ASSERT_EQ(CountRuntimePages(map.Start(), map.End(), kStride, &count, &pages), EFI_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(pages, ~UINT64_C(0));  // a wrapped sum would be 5 and pass any room check
}

// Descriptors that run past the top of the address space: no cut part may wrap around to low addresses.
TEST(MemoryMap, SplitNearTheTopMakesNoWrappedPart) {
  struct Row {
    int line;
    UINT64 start, count, address, pages;
    EFI_STATUS status;
    UINT64 found_start, found_pages;
    std::vector<std::pair<UINT64, UINT64>> appended;
  } rows[] = {
      // The cut ends exactly at the top: the pages the descriptor claims beyond it make no tail at 0.
      {__LINE__, 0xFFFFFFFFFFF00000, 0x200, 0xFFFFFFFFFFF00000, 0x100, EFI_SUCCESS, 0xFFFFFFFFFFF00000, 0x100, {}},
      {__LINE__, 0xFFFFFFFFFFF00000, 0x200, 0xFFFFFFFFFFF80000, 0x1000, EFI_SUCCESS, 0xFFFFFFFFFFF80000, 0x180,
       {{0xFFFFFFFFFFF00000, 0x80}}},
      // Inside the last page, unaligned: the found part would start at the top.
      {__LINE__, 0xFFFFFFFFFFFFF000, 4, 0xFFFFFFFFFFFFF800, 1, EFI_NOT_FOUND, 0, 0, {}},
      // Below the top a tail is still cut.
      {__LINE__, 0xFFFFFFFFFFF00000, 0x100, 0xFFFFFFFFFFF00000, 0x10, EFI_SUCCESS, 0xFFFFFFFFFFF00000, 0x10,
       {{0xFFFFFFFFFFF10000, 0xF0}}},
  };
  for (const Row &r : rows) {
    Map map(4);
    map.Add(EfiConventionalMemory, r.start, r.count);
    EFI_MEMORY_DESCRIPTOR *append = map.End(), *found = nullptr;
    ASSERT_EQ(SplitMemoryDescriptor(map.Start(), map.End(), &append, &found, kStride, r.address, r.pages), r.status)
        << "line " << r.line;
    ASSERT_EQ(append, map.At(1 + r.appended.size())) << "line " << r.line;
    if (r.status != EFI_SUCCESS) {
      EXPECT_EQ(found, nullptr) << "line " << r.line;
      EXPECT_EQ(map.At(0)->PhysicalStart, r.start) << "line " << r.line;  // untouched
      continue;
    }
    ASSERT_EQ(found, map.At(0)) << "line " << r.line;
    EXPECT_EQ(found->PhysicalStart, r.found_start) << "line " << r.line;
    EXPECT_EQ(found->NumberOfPages, r.found_pages) << "line " << r.line;
    for (size_t i = 0; i < r.appended.size(); i++) {
      EXPECT_EQ(map.At(1 + i)->PhysicalStart, r.appended[i].first) << "line " << r.line << " part " << i;
      EXPECT_EQ(map.At(1 + i)->NumberOfPages, r.appended[i].second) << "line " << r.line << " part " << i;
    }
  }
}

TEST(MemoryMap, SplitRefusesAnAddressOutsideEveryDescriptor) {
  Map map(4);
  map.Add(EfiConventionalMemory, 0x1000, 4);
  map.Add(EfiConventionalMemory, 0x8000, 2, 0, 0, 0);  // no virtual start: it stays 0
  EFI_MEMORY_DESCRIPTOR *append = map.End(), *found = map.Start();
  EXPECT_EQ(SplitMemoryDescriptor(map.Start(), map.End(), &append, &found, kStride, 0x5000, 1), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(append, map.End());
  ASSERT_EQ(SplitMemoryDescriptor(map.Start(), map.End(), &append, &found, kStride, 0x9000, 1), EFI_SUCCESS);
  EXPECT_EQ(found->VirtualStart, 0u);
}

}  // namespace
