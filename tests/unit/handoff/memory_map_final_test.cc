// The final memory map on simfw: the exit loop, the runtime area and the move of the runtime services into it,
// the ACPI work area, and the map edits on small hand-made maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "arch/arch.h"
#include "boot/boot_globals.h"
#include "graphics/console_mode.h"
#include "handoff/boot_args.h"
#include "handoff/memory_map_final.h"
#include "lib/driver_lib.h"
#include "lib/firmware_services.h"
#include "lib/kernel_memory.h"
#include "lib/tracked_memory.h"
#include "sim/crc32.h"
#include "sim/simfw.h"
#include "unit/boot/volume_test_support.h"

namespace {

constexpr UINT64 kKernelAddress = 0xFFFFFF8000200000ull;  // physical 0x200000
constexpr UINT64 kKernelBytes = 0x200000;
constexpr UINT64 kPage = EFI_PAGE_SIZE;

// Steps by the stride the map was reported with rather than by sizeof, since firmware may use
// descriptors longer than the struct. The stride must be at least sizeof(EFI_MEMORY_DESCRIPTOR),
// and a zero stride would never end the loop. A trailing part shorter than one stride is dropped.
std::vector<EFI_MEMORY_DESCRIPTOR> ReadMap(const void *map, size_t size, size_t stride) {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (size_t at = 0; at + stride <= size; at += stride) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, static_cast<const uint8_t *>(map) + at, sizeof d);
    out.push_back(d);
  }
  return out;
}

// A reserved range doesn't count as runtime even when its attribute bit is set, so the page totals
// and the descriptor counts below leave it out alike.
bool IsRuntime(const EFI_MEMORY_DESCRIPTOR &d) { return d.Type != EfiReservedMemoryType && (d.Attribute & EFI_MEMORY_RUNTIME); }

uint64_t RuntimePages(const std::vector<EFI_MEMORY_DESCRIPTOR> &map) {
  uint64_t pages = 0;
  for (const EFI_MEMORY_DESCRIPTOR &d : map)
    if (IsRuntime(d)) pages += d.NumberOfPages;
  return pages;
}

// The checksum is defined over the header with its own CRC32 field zeroed, so the field is cleared
// for the computation and then put back. The header ends up unchanged.
bool ValidCrc(EFI_TABLE_HEADER *header) {
  uint32_t saved = header->CRC32;
  header->CRC32 = 0;
  uint32_t computed = simfw::Crc32(header, header->HeaderSize);
  header->CRC32 = saved;
  return computed == saved;
}

// What one boot leaves for the checks. args points into the simulated machine's memory, so it must
// be read before the next reset; map is a copy, and stays empty unless the kernel was entered.
struct HandOff {
  simfw::Outcome outcome;
  BootArgs *args = nullptr;
  uint64_t runtime_pages = 0;  // in the firmware's map just before the finalization
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
};

// An image entry point has a fixed signature, so Boot passes its result slot and the work area
// address through these two globals. gRun points at a local of Boot and is valid only while Boot
// runs.
HandOff *gRun;
UINT64 gAcpiWorkArea;

EFI_STATUS EFIAPI HandOffEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  EfiInitializeDriverLib(image, st);
  gFirmware.ImageHandle = image;
  InitializeConsole();
  UINT64 size = kKernelBytes, address = kKernelAddress;
  if (!AllocateKernelMemory(&size, &address)) return EFI_OUT_OF_RESOURCES;
  UINT64 args_size = sizeof(BootArgs), args_address = 0;
  auto *args = reinterpret_cast<BootArgs *>(AllocateKernelMemory(&args_size, &args_address));
  if (!args) return EFI_OUT_OF_RESOURCES;
  memset(args, 0, sizeof *args);
  gRun->args = args;
  gRun->runtime_pages = RuntimePages(simfw::MemoryMap());
  FinalizeMemoryMap(image, args, gAcpiWorkArea);
  ArchEnterKernel(0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(args)), 0x200000);
  return EFI_ABORTED;
}

class FinalMemoryMap : public testing::Test {
 protected:
  void SetUp() override { Machine(simfw::MachineConfig()); }
  void TearDown() override {
    // Tags of a finished boot point into pool memory the next machine no longer has.
    if (simfw::BootServicesExited()) gFirmware.BootServices = simfw::BootServices();
    FreeAllTracked();
    simfw::ClearFirmwareErrors();
    ResetKernelMemory();
    gBoot = kPristineBootGlobals;
    gFirmware = kPristineFirmware;
  }

  static void Machine(simfw::MachineConfig config) {
    simfw::Reset(config);
    gBoot = kPristineBootGlobals;
    gFirmware = kPristineFirmware;
    EfiInitializeDriverLib(nullptr, simfw::SystemTable());
    ResetKernelMemory();
  }

  // Places a kernel and a boot record as the earlier phases do, then finalizes and enters the kernel.
  HandOff Boot(UINT64 acpi_work_area = 0) {
    HandOff run;
    gRun = &run;
    gAcpiWorkArea = acpi_work_area;
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(simfw::CreateImage(HandOffEntry, &image), EFI_SUCCESS);
    run.outcome = simfw::RunImage(image);
    // The record describes a finished map only if the kernel was reached; on other outcomes its
    // fields may still be zero, and a zero stride must not get to ReadMap.
    if (run.outcome.kind == simfw::Outcome::Kernel && run.args)
      run.map = ReadMap(reinterpret_cast<void *>(uintptr_t(run.args->memoryMap)), run.args->memoryMapSize,
                        run.args->memoryMapDescriptorSize);
    return run;
  }
};

TEST_F(FinalMemoryMap, RuntimeServicesMoveIntoTheRuntimeAreaInsideTheKernelRange) {
  // A configuration table in runtime data moves with it; one in ACPI memory stays.
  constexpr EFI_GUID kMovingTable = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  constexpr EFI_GUID kStayingTable = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 12}};
  auto *moving = static_cast<uint64_t *>(simfw::FirmwareAllocate(EfiRuntimeServicesData, 16));
  auto *staying = static_cast<uint64_t *>(simfw::FirmwareAllocate(EfiACPIReclaimMemory, 16));
  *moving = 0x4D4F56494E47ull;
  ASSERT_EQ(simfw::BootServices()->InstallConfigurationTable(&kMovingTable, moving), EFI_SUCCESS);
  ASSERT_EQ(simfw::BootServices()->InstallConfigurationTable(&kStayingTable, staying), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> before = simfw::MemoryMap();
  HandOff run = Boot();
  ASSERT_EQ(run.outcome.kind, simfw::Outcome::Kernel) << simfw::OutcomeKindName(run.outcome.kind) << simfw::ConsoleText();
  EXPECT_TRUE(simfw::FirmwareErrors().empty()) << simfw::FirmwareErrors().front();
  EXPECT_EQ(gFirmware.BootServices, nullptr);
  EXPECT_EQ(gFirmware.RuntimeServices, nullptr);
  const BootArgs &args = *run.args;
  EXPECT_EQ(args.memoryMapDescriptorSize, simfw::Config().descriptor_size);
  EXPECT_EQ(args.memoryMapDescriptorVersion, EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_EQ(args.memoryMapSize % args.memoryMapDescriptorSize, 0u);

  const uint64_t area = uint64_t(args.runtimePageStart) * kPage, area_bytes = uint64_t(args.runtimePageCount) * kPage;
  const uint64_t virtual_base = args.runtimeVirtualPageStart * kPage;
  EXPECT_EQ(args.runtimePageCount, run.runtime_pages + kRuntimeAreaSlackPages);
  EXPECT_EQ(virtual_base & 0x3FFFFFFF, area);
  EXPECT_EQ(virtual_base >> 40, kKernelAddress >> 40);

  // Sorted, without overlaps, every runtime range's virtual start inside the area; the moved ones live there.
  size_t runtime = 0;
  for (size_t i = 0; i < run.map.size(); i++) {
    const EFI_MEMORY_DESCRIPTOR &d = run.map[i];
    SCOPED_TRACE(i);
    if (i) EXPECT_LE(run.map[i - 1].PhysicalStart + run.map[i - 1].NumberOfPages * kPage, d.PhysicalStart);
    if (d.Type == EfiReservedMemoryType) EXPECT_FALSE(d.Attribute & EFI_MEMORY_RUNTIME);
    if (!IsRuntime(d)) continue;
    runtime++;
    EXPECT_GE(d.VirtualStart, virtual_base);
    EXPECT_LE(d.VirtualStart + d.NumberOfPages * kPage, virtual_base + area_bytes);
    if (d.Type == EfiRuntimeServicesCode || d.Type == EfiRuntimeServicesData) {
      EXPECT_EQ(d.PhysicalStart, d.VirtualStart & 0x3FFFFFFF);
      EXPECT_GE(d.PhysicalStart, area);
      EXPECT_LE(d.PhysicalStart + d.NumberOfPages * kPage, area + area_bytes);
    }
  }
  EXPECT_EQ(runtime, std::count_if(before.begin(), before.end(), IsRuntime));

  // The firmware was told the same places; its code moved with its pattern and left zeros behind.
  ASSERT_EQ(simfw::CallsTo("SetVirtualAddressMap").size(), 1u);
  EXPECT_EQ(simfw::CallsTo("SetVirtualAddressMap")[0].status, EFI_SUCCESS);
  for (const EFI_MEMORY_DESCRIPTOR &d : simfw::VirtualAddressMap()) {
    if (d.Type != EfiRuntimeServicesCode || !(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
    uint64_t moved, old;
    memcpy(&moved, reinterpret_cast<void *>(d.VirtualStart & 0x3FFFFFFF), 8);
    memcpy(&old, reinterpret_cast<void *>(d.PhysicalStart), 8);
    EXPECT_EQ(moved, 0xC0DE000000000000ull | d.PhysicalStart);
    EXPECT_EQ(old, 0u);
    auto now = std::find_if(run.map.begin(), run.map.end(), [&](const EFI_MEMORY_DESCRIPTOR &m) {
      return m.PhysicalStart == d.PhysicalStart;
    });
    ASSERT_NE(now, run.map.end());
    EXPECT_EQ(now->Type, EfiConventionalMemory);
    EXPECT_EQ(now->VirtualStart, 0u);
  }

  // The moved system table: intact, its pointers virtual, found through the record.
  auto *st = reinterpret_cast<EFI_SYSTEM_TABLE *>(uintptr_t(args.systemTable));
  ASSERT_NE(st, nullptr);
  EXPECT_GE(args.systemTable, area);
  EXPECT_LT(args.systemTable, area + area_bytes);
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_TRUE(ValidCrc(&st->Hdr));
  for (uint64_t pointer : {reinterpret_cast<uint64_t>(st->RuntimeServices), reinterpret_cast<uint64_t>(st->ConfigurationTable)}) {
    EXPECT_GE(pointer, virtual_base);
    EXPECT_LT(pointer, virtual_base + area_bytes);
  }

  auto *tables = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(reinterpret_cast<uint64_t>(st->ConfigurationTable) & 0x3FFFFFFF);
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  uint64_t moved_table = reinterpret_cast<uint64_t>(tables[0].VendorTable);
  EXPECT_GE(moved_table, virtual_base);
  EXPECT_LT(moved_table, virtual_base + area_bytes);
  EXPECT_EQ(*reinterpret_cast<uint64_t *>(moved_table & 0x3FFFFFFF), 0x4D4F56494E47ull);
  EXPECT_EQ(tables[1].VendorTable, staying);

  // The kernel's extent covers everything placed for it, the map and the runtime area included.
  EXPECT_LE(args.kernelStart, 0x200000u);
  uint64_t kernel_end = uint64_t(args.kernelStart) + args.kernelSize;
  EXPECT_GE(kernel_end, area + area_bytes);
  EXPECT_GE(kernel_end, uint64_t(args.memoryMap) + args.memoryMapSize);
}

// Each row makes the first `changes` exit attempts fail. With 4 failures the fifth attempt
// succeeds, and with 5 the loop gives up; both make min(changes + 1, 5) = 5 calls, so only the
// outcome and the message tell them apart.
TEST_F(FinalMemoryMap, ExitLoopTriesFiveTimes) {
  struct Row {
    uint32_t changes;
    simfw::Outcome::Kind kind;
  } rows[] = {{0, simfw::Outcome::Kernel}, {4, simfw::Outcome::Kernel}, {5, simfw::Outcome::Exit}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.changes);
    TearDown();
    SetUp();
    simfw::FailExitBootServices(row.changes);
    HandOff run = Boot();
    EXPECT_EQ(run.outcome.kind, row.kind) << simfw::OutcomeKindName(run.outcome.kind);
    EXPECT_EQ(simfw::CallsTo("ExitBootServices").size(), std::min(row.changes + 1, 5u));
    bool refused = simfw::ConsoleText().find("Error exiting boot services\r\n") != std::string::npos;
    EXPECT_EQ(refused, row.kind == simfw::Outcome::Exit) << simfw::ConsoleText();
    if (row.kind == simfw::Outcome::Exit) EXPECT_EQ(run.outcome.status, EFI_ABORTED);
    // The record holds the map of the round that succeeded.
    if (row.kind == simfw::Outcome::Kernel) EXPECT_FALSE(run.map.empty());
  }
}

// The runtime attribute stripped from every descriptor the loader is shown.
EFI_STATUS EFIAPI MapWithoutRuntime(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size, UINT32 *version);
// The firmware's own function, shared by the replacements below. It must be saved before a
// replacement is installed, or the replacement would call itself.
decltype(EFI_BOOT_SERVICES::GetMemoryMap) gRealGetMemoryMap;
// Failed calls and calls without a buffer pass through untouched, as there are no descriptors to
// edit then.
EFI_STATUS EFIAPI MapWithoutRuntime(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size, UINT32 *version) {
  EFI_STATUS status = gRealGetMemoryMap(size, map, key, descriptor_size, version);
  if (status == EFI_SUCCESS && map)
    for (UINTN at = 0; at + *descriptor_size <= *size; at += *descriptor_size)
      reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map) + at)->Attribute &= ~EFI_MEMORY_RUNTIME;
  return status;
}

TEST_F(FinalMemoryMap, FirmwareWithoutRuntimeRegionsGetsNoVirtualMap) {
  gRealGetMemoryMap = simfw::BootServices()->GetMemoryMap;
  simfw::BootServices()->GetMemoryMap = MapWithoutRuntime;
  HandOff run = Boot();
  ASSERT_EQ(run.outcome.kind, simfw::Outcome::Kernel) << simfw::ConsoleText();
  EXPECT_TRUE(simfw::CallsTo("SetVirtualAddressMap").empty());
  EFI_SYSTEM_TABLE *st = simfw::SystemTable();
  // With nothing to relocate, the system table stays where the firmware put it, but its cleared
  // pointers still require a new checksum.
  EXPECT_EQ(run.args->systemTable, reinterpret_cast<uintptr_t>(st));
  EXPECT_EQ(st->RuntimeServices, nullptr);
  EXPECT_TRUE(ValidCrc(&st->Hdr));
  // No runtime pages are found, so the area consists of the slack alone.
  EXPECT_EQ(run.args->runtimePageCount, kRuntimeAreaSlackPages);
  for (const EFI_MEMORY_DESCRIPTOR &d : run.map) EXPECT_EQ(d.VirtualStart, 0u);
}

TEST_F(FinalMemoryMap, RuntimeAreaGrowsOnListedPlatformsWithoutAnEncryptedRoot) {
  struct Row {
    bool hypervisor;
    bool korvane_loaded;
    // Both rows run under a hypervisor; only the flag differs, and setting it takes the extra
    // pages away.
    UINT64 slack;
  } rows[] = {{true, false, kRuntimeAreaSlackPages + kRuntimeAreaExtraPages}, {true, true, kRuntimeAreaSlackPages}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.korvane_loaded);
    TearDown();
    simfw::MachineConfig config;
    config.processor.hypervisor = row.hypervisor;
    Machine(config);
    // Set after Machine, which restores gBoot and would clear the flag.
    if (row.korvane_loaded) gBoot.BootFlags |= kBootKorvaneConfigLoaded;
    HandOff run = Boot();
    ASSERT_EQ(run.outcome.kind, simfw::Outcome::Kernel);
    EXPECT_EQ(run.args->runtimePageCount, run.runtime_pages + row.slack);
  }
}

TEST_F(FinalMemoryMap, AcpiWorkAreaBecomesNvsMemoryOfFourOrFivePages) {
  struct Row {
    UINT64 address;
    // The work area is 16 KiB. From 0x20000000 it fills 4 pages; from 0x20000010 it ends at
    // 0x20004010, so it reaches into a fifth page.
    UINT64 pages;
  } rows[] = {{0x20000000, 4}, {0x20000010, 5}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.address);
    TearDown();
    SetUp();
    HandOff run = Boot(row.address);
    ASSERT_EQ(run.outcome.kind, simfw::Outcome::Kernel);
    auto nvs = std::find_if(run.map.begin(), run.map.end(), [](const EFI_MEMORY_DESCRIPTOR &d) {
      return d.Type == EfiACPIMemoryNVS && d.PhysicalStart == 0x20000000;
    });
    ASSERT_NE(nvs, run.map.end());
    EXPECT_EQ(nvs->NumberOfPages, row.pages);
    // Both neighbours have to exist before they are dereferenced. The checks after this show that
    // the cut leaves no gap on either side.
    ASSERT_TRUE(nvs != run.map.begin() && nvs + 1 != run.map.end());
    EXPECT_EQ((nvs - 1)->Type, EfiConventionalMemory);
    EXPECT_EQ((nvs - 1)->PhysicalStart + (nvs - 1)->NumberOfPages * kPage, nvs->PhysicalStart);
    EXPECT_EQ((nvs + 1)->Type, EfiConventionalMemory);
    EXPECT_EQ((nvs + 1)->PhysicalStart, nvs->PhysicalStart + row.pages * kPage);
  }
}

// The firmware's map with one lie: a runtime region of 2^64 - 1 pages, or a descriptor stride of which three
// more descriptors come to 2 bytes in 64 bits.
enum class MapLie { kRuntimePages, kStride };
MapLie gMapLie;
EFI_STATUS EFIAPI LyingMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size, UINT32 *version) {
  EFI_STATUS status = gRealGetMemoryMap(size, map, key, descriptor_size, version);
  // Size queries get the true answer; only a filled map is falsified.
  if (status != EFI_SUCCESS || !map) return status;
  if (gMapLie == MapLie::kStride) {
    *descriptor_size = 0x5555555555555556ull;
    return status;
  }
  for (UINTN at = 0; at + *descriptor_size <= *size; at += *descriptor_size) {
    auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map) + at);
    if (IsRuntime(*d)) {
      // One such region is enough: adding a single page to 2^64 - 1 already wraps the total to 0.
      d->NumberOfPages = ~0ull;
      break;
    }
  }
  return status;
}

// The message shows which of the two sizes was refused, and the boot services must still be
// running, since after the exit the loader could no longer return to the firmware.
TEST_F(FinalMemoryMap, SizesFromTheFirmwareThatWrapEndTheBootBeforeTheExit) {
  struct Row {
    MapLie lie;
    const char *message;
  } rows[] = {{MapLie::kRuntimePages, "Couldn't allocate runtime area\r\n"},
              {MapLie::kStride, "Couldn't allocate memory map\r\n"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.message);
    TearDown();
    simfw::MachineConfig config;
    config.time_limit_us = 30'000'000;  // past the failure exit's 10 s; a wrapped size would halt after the exit
    Machine(config);
    gMapLie = row.lie;
    gRealGetMemoryMap = simfw::BootServices()->GetMemoryMap;
    simfw::BootServices()->GetMemoryMap = LyingMap;
    HandOff run = Boot();
    EXPECT_EQ(run.outcome.kind, simfw::Outcome::Exit) << simfw::OutcomeKindName(run.outcome.kind);
    EXPECT_FALSE(simfw::BootServicesExited());
    EXPECT_NE(simfw::ConsoleText().find(row.message), std::string::npos) << simfw::ConsoleText();
  }
}

EFI_STATUS EFIAPI RefuseVirtualMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) { return EFI_UNSUPPORTED; }

TEST_F(FinalMemoryMap, FailureAfterTheExitHaltsWithoutTouchingBootServices) {
  simfw::MachineConfig config;
  // After the exit a failure can only halt, and the simulation sees a halt as running out of time.
  // One second keeps that short.
  config.time_limit_us = 1'000'000;
  Machine(config);
  // Installed after Machine, whose reset sets up a fresh simulated firmware.
  simfw::RuntimeServices()->SetVirtualAddressMap = RefuseVirtualMap;
  HandOff run = Boot();
  EXPECT_EQ(run.outcome.kind, simfw::Outcome::TimedOut) << simfw::OutcomeKindName(run.outcome.kind);
  EXPECT_TRUE(simfw::BootServicesExited());
  EXPECT_TRUE(simfw::FirmwareErrors().empty()) << simfw::FirmwareErrors().front();
  EXPECT_TRUE(simfw::CallsTo("EnterKernel").empty());
}

// ---- Map edits on hand-made maps, with a stride larger than the record as firmware reports ----------------

constexpr UINTN kStride = 56;

// A zero-filled table of 16 slots. At(count) is the end of the used part and At(16) the end of the
// room, which the tests pass as the limit for appended pieces. Add doesn't check for room, so a
// test must stay within 16.
struct TestMap {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kStride * 16);
  size_t count = 0;
  EFI_MEMORY_DESCRIPTOR *At(size_t i) { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes.data() + i * kStride); }
  EFI_MEMORY_DESCRIPTOR *End() { return At(count); }
  void Add(UINT32 type, UINT64 start, UINT64 pages, UINT64 attribute = EFI_MEMORY_WB) {
    *At(count++) = {type, 0, start, 0, pages, attribute};
  }
  // (type, start, pages) sorted by start, read up to `end`.
  std::vector<std::tuple<UINT32, UINT64, UINT64>> Sorted(EFI_MEMORY_DESCRIPTOR *end) {
    // The edits append new pieces at the end of the table, so its order is not address order;
    // sorting lets a test compare the layout alone.
    std::vector<std::tuple<UINT32, UINT64, UINT64>> out;
    for (auto *d = At(0); d < end; d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(d) + kStride))
      out.emplace_back(d->Type, d->PhysicalStart, d->NumberOfPages);
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return std::get<1>(a) < std::get<1>(b); });
    return out;
  }
};

TEST(AcpiWorkArea, WindowPlacementInItsDescriptor) {
  constexpr UINT64 V = 0x10000000, kPages = 256, kEnd = V + kPages * kPage;
  constexpr UINT32 C = EfiConventionalMemory, N = EfiACPIMemoryNVS;
  using Layout = std::vector<std::tuple<UINT32, UINT64, UINT64>>;
  // The window is 0x4000 bytes widened to whole pages. For V + 0x80010 it ends at 0x84010, rounded
  // up to 0x85000, hence 5 pages from page 0x80. For V + 0x1010 it covers pages 1 to 5, and with
  // page 0 kept in the NVS piece that makes 6. At kEnd - 0x3000 only 3 pages are left.
  struct Row {
    UINT64 address;
    Layout expected;
  } rows[] = {
      {V + 0x80000, {{C, V, 0x80}, {N, V + 0x80000, 4}, {C, V + 0x84000, kPages - 0x84}}},
      {V + 0x80010, {{C, V, 0x80}, {N, V + 0x80000, 5}, {C, V + 0x85000, kPages - 0x85}}},
      {V, {{N, V, 4}, {C, V + 0x4000, kPages - 4}}},
      {V + 0x1010, {{N, V, 6}, {C, V + 0x6000, kPages - 6}}},   // head kept as NVS up to the window's end
      {kEnd - 0x3000, {{C, V, kPages - 3}, {N, kEnd - 0x3000, 3}}},  // too close to the end: NVS to the end
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.address);
    TestMap map;
    // A runtime range comes first, so the search has to pass over it, and its attributes must not
    // turn up in the new pieces.
    map.Add(EfiRuntimeServicesData, 0x8000000, 16, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    map.Add(C, V, kPages);
    EFI_MEMORY_DESCRIPTOR *end = map.End();
    ASSERT_EQ(ReserveAcpiWorkArea(map.At(0), &end, map.At(16), kStride, row.address), EFI_SUCCESS);
    Layout got = map.Sorted(end);
    got.erase(got.begin());  // the runtime region before it
    EXPECT_EQ(got, row.expected);
    // Slot 2 is the first appended piece; every row cuts the host into at least two, so it is
    // always filled.
    EXPECT_EQ(map.At(2)->VirtualStart, 0u);
    EXPECT_EQ(map.At(2)->Attribute, EFI_MEMORY_WB);
  }
}

TEST(AcpiWorkArea, LeavesTheMapAloneWithoutAHostOrRoom) {
  TestMap map;
  map.Add(EfiRuntimeServicesData, 0x8000000, 16, EFI_MEMORY_RUNTIME);
  map.Add(EfiConventionalMemory, 0x10000000, 256);
  std::vector<uint8_t> before = map.bytes;
  EFI_MEMORY_DESCRIPTOR *end = map.End();
  // The address lies inside the map, but in a runtime range, which can't host the work area.
  EXPECT_EQ(ReserveAcpiWorkArea(map.At(0), &end, map.At(16), kStride, 0x8001000), EFI_NOT_FOUND);
  // The limit leaves one free slot, while a cut in the middle of the range makes three pieces and
  // needs two.
  EXPECT_EQ(ReserveAcpiWorkArea(map.At(0), &end, map.At(3), kStride, 0x10080000), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(end, map.End());
  // The whole buffer is compared, so an edit begun before the refusal would show as well.
  EXPECT_EQ(map.bytes, before);

  // Hosts whose page count, counted in bytes, wraps: 2^52 + 0x100 pages look like 1 MiB; a region near the top
  // of the address space ends below its start.
  TestMap wraps;
  wraps.Add(EfiConventionalMemory, 0x20000000, (1ull << 52) + 0x100);
  wraps.Add(EfiConventionalMemory, 0xFFFFFFFFFFF00000ull, 0x200);
  before = wraps.bytes;
  end = wraps.End();
  // Both addresses would seem to fit if only the start or the wrapped size were looked at:
  // 0x20080000 is within the apparent 1 MiB, and the second lies 0x80000 above its region's start.
  EXPECT_EQ(ReserveAcpiWorkArea(wraps.At(0), &end, wraps.At(16), kStride, 0x20080000), EFI_NOT_FOUND);
  EXPECT_EQ(ReserveAcpiWorkArea(wraps.At(0), &end, wraps.At(16), kStride, 0xFFFFFFFFFFF80000ull), EFI_NOT_FOUND);
  EXPECT_EQ(end, wraps.End());
  EXPECT_EQ(wraps.bytes, before);
}

TEST(RelocateRuntime, AnAreaTooSmallChangesNothingAndCallsNoFirmware) {
  simfw::Reset();
  gBoot = kPristineBootGlobals;
  gFirmware = kPristineFirmware;
  EfiInitializeDriverLib(nullptr, simfw::SystemTable());
  TestMap map;
  map.Add(EfiRuntimeServicesCode, 0x8000000, 8, EFI_MEMORY_RUNTIME);
  map.Add(EfiLoaderData, 0x400000, 12);  // the area: one page short for both regions
  map.Add(EfiRuntimeServicesData, 0x9000000, 5, EFI_MEMORY_RUNTIME);
  std::vector<uint8_t> before = map.bytes;
  EFI_MEMORY_DESCRIPTOR *end = map.End();
  simfw::ClearCallLog();
  EXPECT_EQ(RelocateRuntimeServices(map.At(0), map.End(), &end, map.At(16), kStride, EFI_MEMORY_DESCRIPTOR_VERSION,
                                    0x400000, 0x400000 + 12 * kPage, 0xFFFFFF8000400000ull),
            EFI_NO_MAPPING);
  EXPECT_EQ(map.bytes, before);
  EXPECT_TRUE(simfw::CallLog().empty());
  gBoot = kPristineBootGlobals;
  gFirmware = kPristineFirmware;
}

TEST(SplitRegion, CutsAppendedPiecesTooAndRefusesWithoutRoom) {
  TestMap map;
  map.Add(EfiLoaderData, 0x400000, 16);
  EFI_MEMORY_DESCRIPTOR *end = map.End(), *piece = nullptr;
  // Cuts the 16 pages into 2, 3 and 11. The second argument stays the original end throughout,
  // while `end` advances past the appended pieces, so the next cut is found only if the search
  // runs up to `end`.
  ASSERT_EQ(SplitMemoryRegion(map.At(0), map.End(), &end, map.At(16), &piece, kStride, 0x402000, 3), EFI_SUCCESS);
  // The second cut lies in the tail the first one appended.
  ASSERT_EQ(SplitMemoryRegion(map.At(0), map.End(), &end, map.At(16), &piece, kStride, 0x405000, 2), EFI_SUCCESS);
  EXPECT_EQ(piece->PhysicalStart, 0x405000u);
  EXPECT_EQ(piece->NumberOfPages, 2u);
  using Layout = std::vector<std::tuple<UINT32, UINT64, UINT64>>;
  constexpr UINT32 L = EfiLoaderData;
  EXPECT_EQ(map.Sorted(end), (Layout{{L, 0x400000, 2}, {L, 0x402000, 3}, {L, 0x405000, 2}, {L, 0x407000, 9}}));
  // The limit equals the current end, so no slot is free, and a cut at 0x408000 would need more
  // than one.
  EXPECT_EQ(SplitMemoryRegion(map.At(0), map.End(), &end, end, &piece, kStride, 0x408000, 1), EFI_BUFFER_TOO_SMALL);
  // The region ends at 0x410000, so no piece contains this address.
  EXPECT_EQ(SplitMemoryRegion(map.At(0), map.End(), &end, map.At(16), &piece, kStride, 0x900000, 1), EFI_NOT_FOUND);
}

}  // namespace
