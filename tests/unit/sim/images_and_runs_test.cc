// simfw images and runs: Exit and ResetSystem from any depth, nested images, the exit from boot services,
// kernel entry, hangs and the time limit, and the tables the firmware hands over.
#include <gtest/gtest.h>

#include "arch/arch.h"
#include "efi/device_path.h"
#include "sim/crc32.h"
#include "sim/simfw.h"

namespace {

// The table and image handle reach the recursive helper through these globals instead of
// arguments. An image that uses the helper must set both before calling it.
EFI_SYSTEM_TABLE *gSt;
EFI_HANDLE gSelf;
int gDepthReached;

// Calls itself down to `depth` and exits from there.
void ExitFromDepth(int depth) {
  if (depth == 0) {
    static const char16_t kText[] = u"deep";
    CHAR16 *data = nullptr;
    // Exit data has to come from pool because its receiver frees it: the parent image in the
    // nested case, the harness in a direct run.
    gSt->BootServices->AllocatePool(EfiBootServicesData, sizeof kText, reinterpret_cast<void **>(&data));
    __builtin_memcpy(data, kText, sizeof kText);
    gSt->BootServices->Exit(gSelf, EFI_NOT_READY, sizeof kText, data);
    // Exit must not come back to its caller, so getting here is itself a failure.
    ADD_FAILURE() << "Exit returned";
    return;
  }
  // Counts the calls above the one that exits, so a start depth of 5 leaves 5 here.
  gDepthReached++;
  ExitFromDepth(depth - 1);
}

EFI_STATUS EFIAPI ExitsDeep(EFI_HANDLE self, EFI_SYSTEM_TABLE *st) {
  gSt = st;
  gSelf = self;
  ExitFromDepth(5);
  // Not reached when Exit works. If it did return, the outcome would be Returned with EFI_SUCCESS,
  // which the tests would notice.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ResetsDeep(EFI_HANDLE, EFI_SYSTEM_TABLE *st) {
  // Eight bytes, the size the reset outcome has to report.
  static const uint8_t kData[] = {'o', 0, 'f', 0, 'f', 0, 0, 0};
  st->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_ABORTED, sizeof kData, kData);
  return EFI_SUCCESS;
}

// An uncommon status, so a result that merely defaulted to success cannot pass for this one.
EFI_STATUS EFIAPI Returns(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_WARN_STALE_DATA; }

// Starts the deep-exiting child, then returns what the child exited with plus one.
EFI_STATUS EFIAPI StartsAChild(EFI_HANDLE self, EFI_SYSTEM_TABLE *st) {
  EFI_HANDLE child = nullptr;
  // Loads from memory: 11 is the length of the text without its terminator, and its first bytes
  // match the "CHILD" signature the tests register. Which entry then runs depends on the test.
  EFI_STATUS status = st->BootServices->LoadImage(false, self, nullptr, const_cast<char *>("CHILD-IMAGE"), 11, &child);
  if (status != EFI_SUCCESS) return status;
  UINTN size = 0;
  CHAR16 *data = nullptr;
  status = st->BootServices->StartImage(child, &size, &data);
  // The size is in bytes with the terminator: "deep" is 5 units, so 10.
  bool got_data = data && size == sizeof(u"deep");
  if (data) st->BootServices->FreePool(data);
  // The warning reports that both the child's status and its data arrived; anything else becomes
  // EFI_LOAD_ERROR. With a child that resets the machine, StartImage does not return and this line
  // is not reached.
  return status == EFI_NOT_READY && got_data ? EFI_WARN_WRITE_FAILURE : EFI_LOAD_ERROR;
}

EFI_STATUS EFIAPI EntersKernel(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // The outcome records the interrupt state at kernel entry, so this must come before the jump.
  ArchDisableInterrupts();
  ArchEnterKernel(0x10000, 0x12345000, 0x200000);
  return EFI_ABORTED;
}

EFI_STATUS EFIAPI WaitsForNothing(EFI_HANDLE, EFI_SYSTEM_TABLE *st) {
  EFI_EVENT never = nullptr;
  // No timer is set on the event and nothing signals it, so the wait below cannot end and the run
  // is reported as hung.
  st->BootServices->CreateEvent(0, 0, nullptr, nullptr, &never);
  UINTN index = 0;
  st->BootServices->WaitForEvent(1, &never, &index);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SpinsForever(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // Unlike the wait above, this never blocks on an event, so it is the time limit that ends the
  // run.
  for (;;) CpuIdle();
}

class ImagesAndRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simfw::Reset();
    // A plain global survives simfw::Reset, so it has to be cleared separately.
    gDepthReached = 0;
  }
  EFI_BOOT_SERVICES *bs() { return simfw::BootServices(); }

  // An image is unloaded when its run ends, so each run needs a new one from here.
  EFI_HANDLE Image(simfw::ImageEntry entry) {
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(simfw::CreateImage(entry, &image), EFI_SUCCESS);
    return image;
  }

  UINTN CurrentMapKey() {
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    // Called with no buffer just to learn the size; its failure status is expected and ignored.
    bs()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
    // The spare 4096 bytes leave room for the map to grow between the two calls. Only the key from
    // the second call is returned, and it goes stale at the next change of the map.
    std::vector<uint8_t> map(size + 4096);
    size = map.size();
    EXPECT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptor_size, &version),
              EFI_SUCCESS);
    return key;
  }
};

TEST_F(ImagesAndRunsTest, ExitFromDepthReturnsToTheHarness) {
  simfw::Outcome outcome = simfw::RunImage(Image(ExitsDeep));
  EXPECT_EQ(outcome.kind, simfw::Outcome::Exit);
  EXPECT_EQ(outcome.status, EFI_NOT_READY);
  EXPECT_EQ(outcome.exit_data, u"deep");
  EXPECT_EQ(gDepthReached, 5);
  // Checked after the outcome was read, so its text must be a copy and not the pool block itself.
  EXPECT_TRUE(simfw::OutstandingPool().empty()) << "the exit data is given back";

  outcome = simfw::RunImage(Image(Returns));
  EXPECT_EQ(outcome.kind, simfw::Outcome::Returned);
  EXPECT_EQ(outcome.status, EFI_WARN_STALE_DATA);
}

TEST_F(ImagesAndRunsTest, NestedImageExitReturnsToItsParent) {
  simfw::RegisterImageSignature("CHILD", ExitsDeep);
  simfw::Outcome outcome = simfw::RunImage(Image(StartsAChild));
  EXPECT_EQ(outcome.kind, simfw::Outcome::Returned);
  // The parent returned normally with its success answer, so the child's Exit unwound only the
  // child's own frames.
  EXPECT_EQ(outcome.status, EFI_WARN_WRITE_FAILURE);
  // Both images are unloaded once they finished.
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &count, &handles), EFI_SUCCESS);
  EXPECT_EQ(count, 1u) << "only the firmware's own image is left";
  bs()->FreePool(handles);
}

TEST_F(ImagesAndRunsTest, ResetSystemEndsTheRun) {
  simfw::RegisterImageSignature("CHILD", ResetsDeep);
  simfw::Outcome outcome = simfw::RunImage(Image(StartsAChild));
  // The reset happens in the child, inside the parent's StartImage, and ends both. A parent that
  // went on would give Returned instead.
  EXPECT_EQ(outcome.kind, simfw::Outcome::Reset);
  EXPECT_EQ(outcome.reset_type, EfiResetShutdown);
  EXPECT_EQ(outcome.status, EFI_ABORTED);
  EXPECT_EQ(outcome.reset_data.size(), 8u);
  // The next machine starts clean.
  simfw::Reset();
  EXPECT_EQ(simfw::RunImage(Image(Returns)).kind, simfw::Outcome::Returned);
}

TEST_F(ImagesAndRunsTest, ExitBootServicesChecksTheMapKey) {
  UINTN key = CurrentMapKey();
  void *block = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 64, &block), EFI_SUCCESS);  // the map changes
  // The key was current before the allocation and is stale now. The refusal must leave boot
  // services working, which the rest of the test needs.
  EXPECT_EQ(bs()->ExitBootServices(simfw::FirmwareImageHandle(), key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(simfw::BootServicesExited());

  simfw::FailExitBootServices(2);
  // Fresh keys are refused twice here, as a loader may meet on real firmware, so a caller has to
  // fetch the map again before each try.
  for (int i = 0; i < 2; i++) EXPECT_EQ(bs()->ExitBootServices(simfw::FirmwareImageHandle(), CurrentMapKey()), EFI_INVALID_PARAMETER);
  // The planned failures are used up and the key is fresh, so only the null image handle can cause
  // this refusal.
  EXPECT_EQ(bs()->ExitBootServices(nullptr, CurrentMapKey()), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->ExitBootServices(simfw::FirmwareImageHandle(), CurrentMapKey()), EFI_SUCCESS);
  EXPECT_TRUE(simfw::BootServicesExited());

  // The system table loses the boot-time parts and keeps a valid header.
  EFI_SYSTEM_TABLE *st = simfw::SystemTable();
  EXPECT_EQ(st->BootServices, nullptr);
  EXPECT_EQ(st->ConOut, nullptr);
  EXPECT_NE(st->RuntimeServices, nullptr);
  // The CRC is computed with its own field set to zero. Working on a copy keeps the live table
  // unchanged.
  EFI_SYSTEM_TABLE copy = *st;
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(simfw::Crc32(&copy, sizeof copy), st->Hdr.CRC32);

  // Later boot-service calls are refused and recorded.
  EXPECT_TRUE(simfw::FirmwareErrors().empty());
  // The table's pointer is null by now, but simfw still hands out the services, so the refused
  // call can be made.
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 64, &block), EFI_UNSUPPORTED);
  ASSERT_EQ(simfw::FirmwareErrors().size(), 1u);
  EXPECT_EQ(simfw::FirmwareErrors()[0], "AllocatePool called after ExitBootServices");
}

TEST_F(ImagesAndRunsTest, TheOtherWaysARunEnds) {
  simfw::Outcome kernel = simfw::RunImage(Image(EntersKernel));
  EXPECT_EQ(kernel.kind, simfw::Outcome::Kernel);
  EXPECT_EQ(kernel.gate, 0x10000u);
  EXPECT_EQ(kernel.boot_args, 0x12345000u);
  EXPECT_EQ(kernel.entry, 0x200000u);
  EXPECT_FALSE(kernel.interrupts_enabled_at_entry);

  // The earlier run ended in the kernel, so the next ending gets a new machine.
  simfw::Reset();
  EXPECT_EQ(simfw::RunImage(Image(WaitsForNothing)).kind, simfw::Outcome::Hung);

  simfw::MachineConfig config;
  // Two seconds in microseconds. The run may overshoot, but by less than 100,000 microseconds.
  config.time_limit_us = 2'000'000;
  simfw::Reset(config);
  simfw::Outcome spun = simfw::RunImage(Image(SpinsForever));
  EXPECT_EQ(spun.kind, simfw::Outcome::TimedOut);
  EXPECT_GE(spun.time_us, 2'000'000u);
  EXPECT_LT(spun.time_us, 2'100'000u);

  simfw::Reset();
  EFI_HANDLE image = Image(Returns);
  EXPECT_EQ(simfw::RunImage(image).kind, simfw::Outcome::Returned);
  // The first run unloaded the image, so the same handle cannot be started again.
  EXPECT_EQ(simfw::RunImage(image).kind, simfw::Outcome::StartFailed) << "an unloaded image";
}

TEST_F(ImagesAndRunsTest, LoadImageFindsRegisteredImagesOnly) {
  simfw::RegisterImage(u"\\EFI\\Tools\\tool.efi", Returns);
  simfw::RegisterImageSignature("MZ-simulated", Returns);
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(simfw::LoadImage(nullptr, u"\\efi\\tools\\TOOL.EFI", &image), EFI_SUCCESS) << "paths compare without case";
  EFI_LOADED_IMAGE_PROTOCOL *loaded = simfw::LoadedImage(image);
  ASSERT_NE(loaded, nullptr);
  // No parent was named in the load, so the firmware's own image takes that place.
  EXPECT_EQ(loaded->ParentHandle, simfw::FirmwareImageHandle());
  EXPECT_EQ(loaded->SystemTable, simfw::SystemTable());
  ASSERT_NE(loaded->FilePath, nullptr);
  EXPECT_EQ(loaded->FilePath->Type, MEDIA_DEVICE_PATH);
  simfw::SetLoadOptions(image, u"-v");
  // Load options are sized in bytes with the terminator: 3 units of 2 bytes.
  EXPECT_EQ(loaded->LoadOptionsSize, 6u);
  EXPECT_EQ(std::u16string(static_cast<char16_t *>(loaded->LoadOptions)), u"-v");

  EXPECT_EQ(simfw::LoadImage(nullptr, u"\\EFI\\Tools\\other.efi", &image), EFI_NOT_FOUND);
  char garbage[] = "not an image at all";
  // The bytes were supplied but match no registered signature, hence EFI_LOAD_ERROR; an unknown
  // path above gives EFI_NOT_FOUND.
  EXPECT_EQ(bs()->LoadImage(false, simfw::FirmwareImageHandle(), nullptr, garbage, sizeof garbage, &image), EFI_LOAD_ERROR);
  // Only the start has to match the signature, so the text after it does not matter.
  char signed_image[] = "MZ-simulated and the rest";
  EXPECT_EQ(bs()->LoadImage(false, simfw::FirmwareImageHandle(), nullptr, signed_image, sizeof signed_image, &image), EFI_SUCCESS);
  EXPECT_EQ(bs()->LoadImage(false, nullptr, nullptr, signed_image, sizeof signed_image, &image), EFI_INVALID_PARAMETER)
      << "the parent must be an image";
  // Still the handle from the successful load: the refused call before this must not have
  // overwritten it. An image that was never started can be unloaded too.
  EXPECT_EQ(bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ImagesAndRunsTest, TablesCarrySignaturesSizesAndCrcs) {
  // The standard check value for CRC-32. It pins the algorithm on its own, since the table checks
  // below could agree with a wrong one used on both sides.
  EXPECT_EQ(simfw::Crc32("123456789", 9), 0xCBF43926u);
  EFI_SYSTEM_TABLE *st = simfw::SystemTable();
  struct Table {
    EFI_TABLE_HEADER *header;
    uint64_t signature;
    uint32_t size;
  } tables[] = {
      {&st->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE)},
      {&st->BootServices->Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof(EFI_BOOT_SERVICES)},
      {&st->RuntimeServices->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(EFI_RUNTIME_SERVICES)},
  };
  for (const Table &t : tables) {
    EXPECT_EQ(t.header->Signature, t.signature);
    EXPECT_EQ(t.header->HeaderSize, t.size);
    EXPECT_EQ(t.header->Revision, EFI_2_70_SYSTEM_TABLE_REVISION);
    // Copies as many bytes as the header claims, so the CRC covers the whole table and not just
    // its header.
    std::vector<uint8_t> copy(reinterpret_cast<uint8_t *>(t.header), reinterpret_cast<uint8_t *>(t.header) + t.size);
    reinterpret_cast<EFI_TABLE_HEADER *>(copy.data())->CRC32 = 0;
    EXPECT_EQ(simfw::Crc32(copy.data(), copy.size()), t.header->CRC32) << std::hex << t.signature;
  }
  // The system and runtime tables live in runtime memory, as a loader that relocates them expects.
  for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap()) {
    // The end is exclusive: an address equal to it belongs to the next descriptor.
    uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
    for (uint64_t at : {reinterpret_cast<uint64_t>(st), reinterpret_cast<uint64_t>(st->RuntimeServices)})
      if (at >= d.PhysicalStart && at < end) EXPECT_EQ(d.Type, EfiRuntimeServicesData);
  }

  // A configuration table changes the system table and its CRC.
  static int acpi;
  uint32_t before = st->Hdr.CRC32;
  ASSERT_EQ(bs()->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, &acpi), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &acpi);
  // The entry count and table pointer lie inside the bytes the CRC covers, so it must be
  // recomputed with each change.
  EXPECT_NE(st->Hdr.CRC32, before);
  // A null table removes the entry for its GUID. Doing it again finds no entry and fails.
  ASSERT_EQ(bs()->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
  EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, nullptr), EFI_NOT_FOUND);
}

}  // namespace
