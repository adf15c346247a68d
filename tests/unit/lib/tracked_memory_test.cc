#include <gmock/gmock.h>

#include <functional>
#include <iterator>
#include <vector>

#include "lib/firmware_services.h"
#include "lib/pool.h"
#include "unit/lib/lib_machine.h"

namespace {

using TrackedMemory = LibMachine;

// Returns a snapshot, so it has to be called again after each step whose effect is checked.
TrackedMemoryCounts Counts() {
  TrackedMemoryCounts c;
  GetTrackedMemoryCounts(&c);
  return c;
}

TEST_F(TrackedMemory, The128thAllocationTakesASecondTagBlockAndFreeAllReturnsEverything) {
  std::vector<void *> blocks;
  for (UINTN i = 0; i < kTagsPerBlock; i++) blocks.push_back(AllocateTrackedPool(16 + i));
  EXPECT_EQ(Counts().TagBlocks, 1u);
  EXPECT_EQ(Counts().FreeTags, 0u);
  blocks.push_back(AllocateTrackedPool(8));
  TrackedMemoryCounts c = Counts();
  EXPECT_EQ(c.TagBlocks, 2u);
  EXPECT_EQ(c.Pools, 128u);
  EXPECT_EQ(c.FreeTags, kTagsPerBlock - 1);

  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(AllocateTrackedPages(AllocateAnyPages, EfiLoaderData, 3, &pages), EFI_SUCCESS);
  EXPECT_EQ(MapTypeAt(pages), EfiLoaderData);
  void *foreign = nullptr;
  ASSERT_EQ(gFirmware.BootServices->AllocatePool(EfiBootServicesData, 40, &foreign), EFI_SUCCESS);
  ASSERT_EQ(TrackPool(foreign), EFI_SUCCESS);

  std::vector<void *> tag_blocks;
  for (const auto &call : simfw::CallsTo("AllocatePool"))
    if (call.args.size() >= 2 && call.args[1] == kTagBlockSize) tag_blocks.push_back(nullptr);
  EXPECT_EQ(tag_blocks.size(), 2u);

  FreeAllTracked();
  for (void *b : blocks) EXPECT_FALSE(PoolOutstanding(b));
  EXPECT_FALSE(PoolOutstanding(foreign));
  EXPECT_EQ(MapTypeAt(pages), EfiConventionalMemory);
  for (const simfw::PoolBlock &b : simfw::OutstandingPool())
    EXPECT_NE(b.size, kTagBlockSize) << "a tag block was not freed";
  c = Counts();
  EXPECT_EQ(c.Pools + c.PageRanges + c.TagBlocks + c.FreeTags, 0u);
}

// An owner registered twice is told once, and only after its blocks are gone.
int gForgetCalls;
size_t gPoolsAtForget;
void CountForget() {
  gForgetCalls++;
  gPoolsAtForget = simfw::OutstandingPool().size();
}

TEST_F(TrackedMemory, RegisteredOwnersForgetTheirPoolsOnceEverythingIsGivenBack) {
  EXPECT_FALSE(RegisterTrackedStorageOwner(nullptr));
  ASSERT_TRUE(RegisterTrackedStorageOwner(CountForget));
  ASSERT_TRUE(RegisterTrackedStorageOwner(CountForget));
  ASSERT_NE(AllocateTrackedPool(64), nullptr);
  size_t before = simfw::OutstandingPool().size();
  gForgetCalls = 0;
  FreeAllTracked();
  EXPECT_EQ(gForgetCalls, 1);
  EXPECT_EQ(gPoolsAtForget, before - 2) << "the block and its tag block are freed first";
}

TEST_F(TrackedMemory, FreedTagsAreReusedBeforeANewBlock) {
  void *a = AllocateTrackedPool(32);
  void *b = AllocateTrackedPool(32);
  ASSERT_EQ(FreeTrackedPool(a), EFI_SUCCESS);
  EXPECT_FALSE(PoolOutstanding(a));
  EXPECT_TRUE(PoolOutstanding(b));
  EXPECT_EQ(Counts().Pools, 1u);
  // Block b holds one tag and these 126 take the rest of the 127. Had the tag of a not come back,
  // the last allocation would have needed a second tag block.
  for (UINTN i = 0; i < kTagsPerBlock - 1; i++) ASSERT_NE(AllocateTrackedPool(8), nullptr);
  EXPECT_EQ(Counts().TagBlocks, 1u);
  EXPECT_EQ(FreeTrackedPool(nullptr), EFI_INVALID_PARAMETER);
}

// Whether the pool or the page allocation fails, the counts must stay at zero; a tag left behind
// would make FreeAllTracked release memory that was never obtained.
TEST_F(TrackedMemory, FailedAllocationsRecordNothing) {
  simfw::FailAllocatePool(1);
  EXPECT_EQ(AllocateTrackedPool(64), nullptr);
  simfw::FailAllocatePages(1);
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(AllocateTrackedPages(AllocateAnyPages, EfiLoaderData, 1, &address), EFI_OUT_OF_RESOURCES);
  TrackedMemoryCounts c = Counts();
  EXPECT_EQ(c.Pools + c.PageRanges, 0u);
}

// Runs the body as an image's entry, so that a fatal error ends in Exit.
std::function<void()> gBody;
EFI_STATUS EFIAPI BodyEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  EfiInitializeDriverLib(image, system_table);
  gFirmware.ImageHandle = image;
  gBody();
  return EFI_SUCCESS;
}

TEST_F(TrackedMemory, WhatNoTagCanBeHadForIsGivenBackBeforeTheFailureExit) {
  constexpr UINTN kOddSize = 777;
  void *foreign = nullptr;
  const std::function<void()> records[] = {
      [] { AllocateTrackedPool(kOddSize); },
      [] {
        EFI_PHYSICAL_ADDRESS address = 0;
        AllocateTrackedPages(AllocateAnyPages, EfiLoaderData, 3, &address);
      },
      [&foreign] {
        gFirmware.BootServices->AllocatePool(EfiLoaderData, kOddSize, &foreign);
        simfw::FailAllocatePool(1);
        TrackPool(foreign);
      },
  };
  for (size_t i = 0; i < std::size(records); i++) {
    SCOPED_TRACE(i);
    simfw::Reset();
    gBody = [&, i] {
      for (UINTN n = 0; n < kTagsPerBlock; n++) ASSERT_NE(AllocateTrackedPool(8), nullptr);
      simfw::FailAllocatePool(i == 1 ? 1 : 2);  // the next tag block; the pool block itself comes first
      records[i]();
    };
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(simfw::CreateImage(BodyEntry, &image), EFI_SUCCESS);
    simfw::Outcome outcome = simfw::RunImage(image);
    EXPECT_EQ(outcome.kind, simfw::Outcome::Exit);
    EXPECT_THAT(simfw::ConsoleText(), testing::HasSubstr("Can't allocate memory tag"));
    for (const simfw::PoolBlock &b : simfw::OutstandingPool())
      EXPECT_NE(b.size, kOddSize) << "a block without a tag outlived the failure exit";
    for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap())
      EXPECT_NE(d.Type, EfiLoaderData) << "pages without a tag outlived the failure exit";
  }
  simfw::Reset();
  EfiInitializeDriverLib(nullptr, simfw::SystemTable());
}

TEST_F(TrackedMemory, FreeingPagesReleasesTheirTagAndWarnsAboutUnknownOnes) {
  EFI_PHYSICAL_ADDRESS tracked = 0, untracked = 0;
  ASSERT_EQ(AllocateTrackedPages(AllocateAnyPages, EfiLoaderData, 2, &tracked), EFI_SUCCESS);
  ASSERT_EQ(gFirmware.BootServices->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &untracked), EFI_SUCCESS);
  simfw::ClearConsoleText();
  EXPECT_EQ(FreeTrackedPages(tracked, 2), EFI_SUCCESS);
  EXPECT_EQ(Counts().PageRanges, 0u);
  EXPECT_EQ(simfw::ConsoleText(), "");
  EXPECT_EQ(FreeTrackedPages(untracked, 2), EFI_SUCCESS);
  char expected[80];
  snprintf(expected, sizeof(expected), "WARNING: freeing 2 unknown pages at 0x%llx\r\n",
           static_cast<unsigned long long>(untracked));
  EXPECT_EQ(simfw::ConsoleText(), expected);
  EXPECT_EQ(MapTypeAt(untracked), EfiConventionalMemory);
}

TEST_F(TrackedMemory, PlainPoolHelpers) {
  const char source[] = "copy me";
  // The size includes the final NUL, so the copy can be compared as a C string.
  char *copy = static_cast<char *>(AllocateCopyPool(sizeof(source), source));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, source);
  UINT8 *zeros = static_cast<UINT8 *>(AllocateZeroPool(64));
  ASSERT_NE(zeros, nullptr);
  for (int i = 0; i < 64; i++) ASSERT_EQ(zeros[i], 0);  // simfw fills new blocks with 0xAF
  FreePoolIfAny(copy);
  FreePoolIfAny(zeros);
  FreePoolIfAny(nullptr);
  EXPECT_FALSE(PoolOutstanding(copy));
  EXPECT_EQ(Counts().Pools, 0u);  // none of these is tracked
}

}  // namespace
