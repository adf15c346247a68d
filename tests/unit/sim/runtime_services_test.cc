// simfw runtime services: the clock behind GetTime and SetTime, and the checks SetVirtualAddressMap makes.
#include <gtest/gtest.h>

#include <string.h>

#include "sim/crc32.h"
#include "sim/simfw.h"

namespace {

// Drives the runtime services table against simulated firmware that the fixture resets before each
// test. One test moves a virtual clock by hand and reads it back through GetTime. The other
// follows a one-way sequence: register an address-change event, leave boot services, offer several
// bad maps, then install a good one. The event callback hands its results to the test through the
// two globals below, which are read only after the good map is accepted.
void *gConverted;
EFI_STATUS gConvertStatus;

VOID EFIAPI ConvertOnAddressChange(EFI_EVENT, VOID *context) {
  gConverted = context;
  // ConvertPointer rewrites the pointer in place, so gConverted goes in as the physical address
  // and comes out as the virtual one. It works only while SetVirtualAddressMap is running, which
  // is why the conversion sits in this callback. The status is stored for the test to check
  // afterwards.
  gConvertStatus = simfw::RuntimeServices()->ConvertPointer(0, &gConverted);
}

class RuntimeServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { simfw::Reset(); }
  EFI_RUNTIME_SERVICES *rt() { return simfw::RuntimeServices(); }

  // Leaves boot services and returns the final map with every runtime range given a virtual address.
  std::vector<uint8_t> ExitWithVirtualMap(UINTN *descriptor_size) {
    EFI_BOOT_SERVICES *bs = simfw::BootServices();
    UINTN size = 0, key = 0;
    UINT32 version = 0;
    // A size of 0 makes this a sizing query: it fails by design, so its status is ignored, and it
    // leaves the needed byte count in size and the stride in descriptor_size.
    bs->GetMemoryMap(&size, nullptr, &key, descriptor_size, &version);
    std::vector<uint8_t> map(size);
    EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, descriptor_size, &version),
              EFI_SUCCESS);
    // ExitBootServices accepts only the key of the current map, so nothing that could change the
    // memory map may come between the second GetMemoryMap and this call.
    EXPECT_EQ(bs->ExitBootServices(simfw::FirmwareImageHandle(), key), EFI_SUCCESS);
    uint64_t next = 0xFFFFFF8000000000ull;
    // The step is the stride the firmware reported, not sizeof(EFI_MEMORY_DESCRIPTOR), because the
    // two may differ.
    for (size_t offset = 0; offset < map.size(); offset += *descriptor_size) {
      auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data() + offset);
      if (!(d->Attribute & EFI_MEMORY_RUNTIME)) continue;
      d->VirtualStart = next;
      // Runtime ranges are laid end to end from the base: after a range of 2 pages the next one
      // starts 0x2000 higher. The checks for addresses at or above 0xFFFFFF8000000000 rest on this
      // base.
      next += d->NumberOfPages * EFI_PAGE_SIZE;
    }
    return map;
  }
};

TEST_F(RuntimeServicesTest, TimeFollowsTheVirtualClock) {
  EFI_TIME t;
  ASSERT_EQ(rt()->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2024);
  EXPECT_EQ(t.Month, 5);
  EXPECT_EQ(t.Hour, 12);
  // The step is 3,601,500,000 us, one hour plus 1.5 seconds, so 12:00:00 becomes 13:00:01 with
  // 500,000,000 ns left over.
  simfw::AdvanceUs(3'600'000'000ull + 1'500'000);  // an hour and a half second
  ASSERT_EQ(rt()->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Hour, 13);
  EXPECT_EQ(t.Second, 1);
  EXPECT_EQ(t.Nanosecond, 500'000'000u);

  // One second before midnight on New Year's Eve: two seconds later the carry has run through
  // every field up to the year, giving 2024-01-01 00:00:01. The time zone of 60 minutes must come
  // back as it was set.
  EFI_TIME new_year = {2023, 12, 31, 23, 59, 59, 0, 0, 60, 0, 0};
  ASSERT_EQ(rt()->SetTime(&new_year), EFI_SUCCESS);
  simfw::AdvanceUs(2'000'000);
  ASSERT_EQ(rt()->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2024);
  EXPECT_EQ(t.Month, 1);
  EXPECT_EQ(t.Day, 1);
  EXPECT_EQ(t.Second, 1);
  EXPECT_EQ(t.TimeZone, 60);

  // One field is out of range in each entry: 29 February in a non-leap year, month 13, hour 24,
  // and a time zone one past the limit of 1440 minutes.
  EFI_TIME bad[] = {{2023, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0}, {2023, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {2023, 1, 1, 24, 0, 0, 0, 0, 0, 0, 0},
                    {2023, 1, 1, 0, 0, 0, 0, 0, 1441, 0, 0}};
  for (EFI_TIME &b : bad) EXPECT_EQ(rt()->SetTime(&b), EFI_INVALID_PARAMETER) << int(b.Month) << "/" << int(b.Day);
  EXPECT_EQ(rt()->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeServicesTest, SetVirtualAddressMapChecksTheMapItIsGiven) {
  UINTN descriptor_size = 0;
  EFI_MEMORY_DESCRIPTOR one = {};
  EXPECT_EQ(rt()->SetVirtualAddressMap(sizeof one, sizeof one, 1, &one), EFI_UNSUPPORTED) << "boot services still up";

  EFI_EVENT event = nullptr;
  void *runtime_pointer = simfw::SystemTable();
  // CreateEvent is a boot service, so the event has to exist before ExitWithVirtualMap ends them.
  ASSERT_EQ(simfw::BootServices()->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, ConvertOnAddressChange, runtime_pointer,
                                               &event),
            EFI_SUCCESS);
  std::vector<uint8_t> map = ExitWithVirtualMap(&descriptor_size);
  auto *descriptors = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data());

  // A runtime range without a virtual address, a bad stride or version, an unaligned virtual start.
  std::vector<uint8_t> missing;
  for (size_t offset = 0; offset < map.size(); offset += descriptor_size) {
    auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data() + offset);
    // Leaving out the runtime code ranges keeps the map well formed, so it can be refused only for
    // what it fails to cover.
    if (d->Type != EfiRuntimeServicesCode) missing.insert(missing.end(), map.begin() + offset, map.begin() + offset + descriptor_size);
  }
  EXPECT_EQ(rt()->SetVirtualAddressMap(missing.size(), descriptor_size, 1, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(missing.data())),
            EFI_NO_MAPPING);
  // A stride of 24 is too small to hold a descriptor. The next two calls keep the right stride but
  // pass version 2, then a size that is not a whole number of descriptors.
  EXPECT_EQ(rt()->SetVirtualAddressMap(map.size(), 24, 1, descriptors), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt()->SetVirtualAddressMap(map.size(), descriptor_size, 2, descriptors), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt()->SetVirtualAddressMap(map.size() - 1, descriptor_size, 1, descriptors), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> unaligned = map;
  for (size_t offset = 0; offset < unaligned.size(); offset += descriptor_size) {
    auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(unaligned.data() + offset);
    if (d->Attribute & EFI_MEMORY_RUNTIME) {
      // 0x10 is not a multiple of the 4 KiB page size. Only the first runtime range of the copy is
      // shifted, so map itself stays valid for the successful call below.
      d->VirtualStart += 0x10;
      break;
    }
  }
  EXPECT_EQ(rt()->SetVirtualAddressMap(unaligned.size(), descriptor_size, 1, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(unaligned.data())),
            EFI_INVALID_PARAMETER);
  // The refused calls must leave no map installed, or the good map could not be accepted next.
  EXPECT_FALSE(simfw::VirtualAddressMapSet());

  ASSERT_EQ(rt()->SetVirtualAddressMap(map.size(), descriptor_size, 1, descriptors), EFI_SUCCESS);
  EXPECT_TRUE(simfw::VirtualAddressMapSet());
  EXPECT_EQ(simfw::VirtualAddressMap().size(), map.size() / descriptor_size);
  // The address-change notification converted a pointer into runtime data to its virtual place.
  EXPECT_EQ(gConvertStatus, EFI_SUCCESS);
  EXPECT_GE(reinterpret_cast<uint64_t>(gConverted), 0xFFFFFF8000000000ull);
  // So did the system table's own pointers into runtime memory, under a fresh CRC.
  EFI_SYSTEM_TABLE *st = simfw::SystemTable();
  EXPECT_GE(reinterpret_cast<uint64_t>(st->RuntimeServices), 0xFFFFFF8000000000ull);
  EXPECT_GE(reinterpret_cast<uint64_t>(st->ConfigurationTable), 0xFFFFFF8000000000ull);
  EFI_SYSTEM_TABLE copy = *st;
  // The header CRC is computed with its own field taken as zero, so the field is cleared in a copy
  // before summing.
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(simfw::Crc32(&copy, sizeof copy), st->Hdr.CRC32);
  EXPECT_EQ(rt()->SetVirtualAddressMap(map.size(), descriptor_size, 1, descriptors), EFI_UNSUPPORTED) << "only once";
}

}  // namespace
