// Placing Mach-O kernels built by tools/kcache: link addresses, the slide in header, symbols, relocations and
// entry, and malformed images refused without writing outside their segments.
#include <gmock/gmock.h>

#include <functional>

#include "kernel/kernel_container.h"
#include "kernel/macho_loader.h"
#include "lib/firmware_services.h"
#include "unit/kernel/macho_test_support.h"

namespace {

using namespace kerneltest;

// Code, initialised data holding a pointer to _start and the constant 7, zero-fill data past its file bytes, a
// symbol of each kind and one local relocation for the pointer.
const char kKernel[] = R"({
  "Entry": {"Symbol": "_start"},
  "Segments": [
    {"Name": "__TEXT", "Sections": [{"Name": "__text", "Contents": {"Hex": "f4ebfd"}}]},
    {"Name": "__DATA", "Sections": [
      {"Name": "__data", "Contents": {"Quads": [{"Symbol": "_start"}, 7]}},
      {"Name": "__bss", "ZeroFill": 8192}]}],
  "Symbols": [
    {"Name": "_start", "Value": {"Section": "__TEXT,__text"}},
    {"Name": "_counter", "Type": "0x0e", "Value": {"Section": "__DATA,__data", "Offset": 8}},
    {"Name": "_stab", "Type": "0x24", "Value": {"Section": "__TEXT,__text", "Offset": 1}}],
  "LocalRelocations": [{"Address": {"Section": "__DATA,__data"}}]
})";

// Link-time layout of kKernel as the tool lays it out: __TEXT one page, __DATA three (one of file bytes and
// the zero fill), __LINKEDIT one.
constexpr uint64_t kText = kBase, kData = kBase + 0x1000, kLinkedit = kBase + 0x4000, kEnd = kBase + 0x5000;

// Keeps the low 30 bits, which is where these tests expect a link address to land in physical
// memory: 0xFFFFFF8000201000 becomes 0x201000. A slide has to be added before the call, as in
// Phys(kText + kSlide), so that it goes through the same mask.
uint64_t Phys(uint64_t kernel_address) { return kernel_address & 0x3FFFFFFF; }

// Fixture for the loader tests: Load leaves its result in info_, and the tests then read the
// placed kernel straight from the simulated machine's memory. The base SetUp turns sliding off, so
// a test that wants a slide calls EnableSlide before Load.
class MachOLoader : public KernelMachine {
 protected:
  // The global is cleared before the base class releases tracked memory, so it does not dangle
  // into the next test.
  void TearDown() override {
    kernelCacheChecksum = nullptr;  // freed with all tracked memory
    KernelMachine::TearDown();
  }
  // The handle borrows the vector's buffer, so the image must stay alive and keep its size during
  // the call. info_ is not cleared here, so a test that loads repeatedly has to check it after
  // each load.
  EFI_STATUS Load(Bytes *image) {
    FileHandle file = MemoryFile(image);
    return LoadKernel(&file, &info_);
  }
  // The n_value of each symbol of the placed __LINKEDIT, in table order.
  std::vector<uint64_t> PlacedSymbolValues(const Bytes &image, uint64_t linkedit_phys) {
    // The position and length of the table come from the file image, and only the symbol values
    // come from memory. A wrong slide in the placed header therefore cannot mislead this lookup.
    size_t at = FindCommand(image, LC_SYMTAB);
    symtab_command symtab = Get<symtab_command>(image, at);
    // Index 2 is the third segment, which is __LINKEDIT in kKernel. An image with another segment
    // order would need another index.
    uint64_t linkedit_fileoff = Get<segment_command_64>(image, FindCommand(image, LC_SEGMENT_64, 2)).fileoff;
    std::vector<uint64_t> values;
    // symoff counts from the start of the file, so subtracting the segment's fileoff gives the
    // table's offset inside the placed __LINKEDIT. An nlist_64 takes 16 bytes, which puts symbol 2
    // at 32 bytes into the table.
    for (uint32_t i = 0; i < symtab.nsyms; i++)
      values.push_back(AtPhysical<nlist_64>(linkedit_phys + symtab.symoff - linkedit_fileoff + 16 * i).n_value);
    return values;
  }
  KernelImageInfo info_ = {};
};

TEST_F(MachOLoader, SegmentsLandAtTheirLinkAddressesWithTheirZeroFill) {
  Bytes image = BuildKernel(kKernel);
  ASSERT_EQ(Load(&image), EFI_SUCCESS);

  // With no slide the header needs no change, so the whole first page, load commands included,
  // must match the file byte for byte.
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<void *>(Phys(kText)), image.data(), 0x1000));
  // _start is at offset 0 of __text, and __text begins 0x310 bytes into __TEXT, behind the header
  // and load commands. The same 0x310 gives the entry point below, and it would change if kKernel
  // gained a command or a section.
  EXPECT_EQ(AtPhysical<uint64_t>(Phys(kData)), kText + 0x310);  // the pointer, not slid
  EXPECT_EQ(AtPhysical<uint64_t>(Phys(kData) + 8), 7u);
  // New pages read 0xAF on simfw: the zero fill reaches the end of the segment's last page.
  for (uint64_t at : {Phys(kData) + 0x10, Phys(kData) + 0x1000, Phys(kLinkedit) - 8})
    EXPECT_EQ(AtPhysical<uint64_t>(at), 0u) << std::hex << at;

  EXPECT_EQ(info_.virtStart, kText);
  // The end is exclusive and includes __LINKEDIT: its one page at kBase + 0x4000 ends at kBase +
  // 0x5000.
  EXPECT_EQ(info_.virtEnd, kEnd);
  EXPECT_EQ(info_.physStart, Phys(kText));
  EXPECT_EQ(info_.physEnd, Phys(kEnd));
  EXPECT_EQ(info_.entryVirt, kText + 0x310);
  EXPECT_EQ(info_.entryPhys, Phys(kText + 0x310));

  uint64_t start, end;
  GetKernelAddressRange(&start, &end);
  EXPECT_EQ(start, kText);
  EXPECT_EQ(end, kEnd);
  // The pages were asked for at the physical addresses, one block per segment.
  std::vector<uint64_t> addresses;
  // args[0] is the allocation type and args[3] the requested address. Filtering on AllocateAddress
  // leaves out allocations whose place the firmware chose, and ElementsAre also fixes the order of
  // the segments.
  for (const simfw::CallRecord &call : simfw::CallsTo("AllocatePages"))
    if (call.args[0] == AllocateAddress) addresses.push_back(call.args[3]);
  EXPECT_THAT(addresses, testing::ElementsAre(Phys(kText), Phys(kData), Phys(kLinkedit)));
}

// Uses a slide of 2 MiB, so __TEXT moves from physical 0x200000 to 0x400000. The expected values
// are built from the untouched file image plus the slide, which shows both what has to move and
// what must stay.
TEST_F(MachOLoader, TheSlideMovesSegmentsHeaderSymbolsRelocationsAndEntry) {
  constexpr uint64_t kSlide = 0x200000;
  Bytes image = BuildKernel(kKernel);
  EnableSlide(kSlide);
  ASSERT_EQ(Load(&image), EFI_SUCCESS);

  EXPECT_EQ(info_.virtStart, kText + kSlide);
  EXPECT_EQ(info_.virtEnd, kEnd + kSlide);
  EXPECT_EQ(info_.physStart, Phys(kText + kSlide));
  EXPECT_EQ(info_.entryVirt, kText + 0x310 + kSlide);
  EXPECT_EQ(info_.entryPhys, Phys(kText + 0x310 + kSlide));

  // The header in memory: every segment and section address moved, everything else as in the file.
  uint64_t text = Phys(kText + kSlide);
  // __TEXT starts with the Mach-O header, so a load command has the same offset from the placed
  // __TEXT as from the start of the file. That lets one offset, at, address both copies.
  for (uint32_t nth = 0; nth < 3; nth++) {
    size_t at = FindCommand(image, LC_SEGMENT_64, nth);
    segment_command_64 file = Get<segment_command_64>(image, at);
    segment_command_64 placed = AtPhysical<segment_command_64>(text + at);
    EXPECT_EQ(placed.vmaddr, file.vmaddr + kSlide) << nth;
    EXPECT_EQ(placed.fileoff, file.fileoff);
    for (uint32_t s = 0; s < file.nsects; s++) {
      // The section records follow their segment command directly, so section s is found by
      // skipping the command and s whole records.
      size_t section = at + sizeof(segment_command_64) + s * sizeof(section_64);
      EXPECT_EQ(AtPhysical<section_64>(text + section).addr, Get<section_64>(image, section).addr + kSlide);
      EXPECT_EQ(AtPhysical<section_64>(text + section).offset, Get<section_64>(image, section).offset);
    }
  }

  // Symbols sorted locals first: _counter, _stab (debugging: untouched), then _start.
  EXPECT_THAT(PlacedSymbolValues(image, Phys(kLinkedit + kSlide)),
              testing::ElementsAre(kData + 8 + kSlide, kText + 0x311, kText + 0x310 + kSlide));
  // The relocation names this slot, so the stored pointer gains the slide: 0xFFFFFF8000200310
  // becomes 0xFFFFFF8000400310.
  EXPECT_EQ(AtPhysical<uint64_t>(Phys(kData + kSlide)), kText + 0x310 + kSlide);
  EXPECT_EQ(AtPhysical<uint64_t>(Phys(kData + kSlide) + 8), 7u);  // no relocation: not moved
  EXPECT_TRUE(gBoot.BootFlags & kBootSlideEnabled);
}

TEST_F(MachOLoader, AKernelThatIsNotPositionIndependentLoadsUnslidAndTurnsSlidingOff) {
  std::string desc = kKernel;
  // Position 1 is just after the opening brace, and the trailing comma joins the new key to the
  // rest of the JSON object.
  desc.insert(1, R"("Pie": false,)");
  Bytes image = BuildKernel(desc);
  EnableSlide(0x200000);
  gBoot.SlideLocked = false;
  ASSERT_EQ(Load(&image), EFI_SUCCESS);
  EXPECT_EQ(info_.virtStart, kText);
  EXPECT_EQ(AtPhysical<uint64_t>(Phys(kData)), kText + 0x310);
  // The load succeeds at the link addresses even though a slide was requested, and the loader
  // writes that decision back to gBoot: the flag is cleared and the slide is 0, while SlideLocked
  // keeps its value.
  EXPECT_FALSE(gBoot.BootFlags & kBootSlideEnabled);
  EXPECT_EQ(gBoot.KernelSlide, 0u);
  EXPECT_FALSE(gBoot.SlideLocked);
}

TEST_F(MachOLoader, EmptySegmentsTakeNothingAndOversizedFileBytesAreNotRead) {
  // A page-zero guard at address 0, and __DATA whose command claims twice its memory size in file bytes.
  Bytes image = BuildKernel(R"({"NoLinkedit": true, "Segments": [
    {"Name": "__PAGEZERO", "Address": 0, "Size": 0, "Protection": ""},
    {"Name": "__TEXT", "Sections": [{"Name": "__text", "Contents": {"Hex": "f4"}}]},
    {"Name": "__DATA", "Size": 4096, "FileSize": 8192,
     "Sections": [{"Name": "__data", "Contents": {"Fill": "0x5a", "Size": 4096}}]},
    {"Name": "__TAIL", "Sections": [{"Name": "__tail", "Contents": {"Fill": "0x33", "Size": 4096}}]}]})");
  // __TAIL's bytes follow __DATA's in the file; with __TAIL placed elsewhere, the page after __DATA must stay.
  size_t tail = FindCommand(image, LC_SEGMENT_64, 3);
  // Only the address changes, not the file offset, so __TAIL is still read from its own bytes but
  // lands 1 MiB above kBase. This leaves the page at kBase + 0x2000 outside every segment.
  Put<uint64_t>(&image, tail + __builtin_offsetof(segment_command_64, vmaddr), kBase + 0x100000);
  uint64_t after_data = Phys(kBase + 0x2000);
  *reinterpret_cast<volatile uint64_t *>(uintptr_t(after_data)) = 0x1122334455667788ull;

  ASSERT_EQ(Load(&image), EFI_SUCCESS);
  // __DATA has one page of memory, from kBase + 0x1000 to kBase + 0x2000. Copying all 8192 claimed
  // bytes would run into the next page and overwrite the marker. The following check, on the last
  // byte of __DATA, shows that the copy still fills the segment completely.
  EXPECT_EQ(AtPhysical<uint64_t>(after_data), 0x1122334455667788ull);
  EXPECT_EQ(AtPhysical<uint8_t>(Phys(kBase + 0x1FFF)), 0x5A);
  EXPECT_EQ(AtPhysical<uint8_t>(Phys(kBase + 0x100000)), 0x33);
  EXPECT_EQ(info_.virtStart, kBase);  // the empty segment at 0 did not count
  // __TAIL is the highest segment: 0x100000 plus its single page gives 0x101000. The range spans
  // the gap between __DATA and __TAIL.
  EXPECT_EQ(info_.virtEnd, kBase + 0x101000);
  size_t placed = 0;
  // Each comparison adds 0 or 1, so the sum counts the fixed-address requests: __TEXT, __DATA and
  // __TAIL, with none for the empty __PAGEZERO.
  for (const simfw::CallRecord &call : simfw::CallsTo("AllocatePages")) placed += call.args[0] == AllocateAddress;
  EXPECT_EQ(placed, 3u);
}

// One refused kernel. A case spoils a good image through corrupt, describes a bad one to the build
// tool, or does both.
struct MalformedCase {
  const char *name;
  const char *description;                      // null: kKernel
  // When this is set, the test first loads the image unspoiled and requires success, so the image
  // as built must be loadable with the same slide setting.
  std::function<void(Bytes *)> corrupt;         // applied to the built image, or empty
  // Requests a slide of 0x200000 for the load. The cases about relocations, the symbol table and
  // the header inside __TEXT set it, since those are what a slide has to rewrite.
  bool slide;
  EFI_STATUS expected;
};

// In kKernel 0 is __TEXT, 1 is __DATA and 2 is __LINKEDIT. FindCommand gives 0 when there is no
// such segment, and a write based on that would hit the file header instead.
size_t Segment(const Bytes &image, uint32_t nth) { return FindCommand(image, LC_SEGMENT_64, nth); }
// T sets how many bytes are written, so callers name it to match the field: a plain 7 would deduce
// int. The offset is not checked against the image size.
template <typename T>
void PutField(Bytes *image, size_t command, size_t field_offset, T value) {
  Put<T>(image, command + field_offset, value);
}
#define FIELD(record, field) __builtin_offsetof(record, field)

// Some numbers sit right at a limit. kKernel has six load commands, so claiming seven runs off the
// command area. 0x40001000 is one page more than 1 GiB. ~0ull - 0xFFF is 0xFFFFFFFFFFFFF000, where
// adding one page wraps to 0 and a plain comparison of the end would pass. A relocation at 0xffc
// covers eight bytes and so ends at 0x1004, four bytes past its page.
const MalformedCase kMalformed[] = {
    {"commands past the end of the file", nullptr,
     [](Bytes *i) { PutField<uint32_t>(i, 0, FIELD(mach_header_64, sizeofcmds), uint32_t(i->size())); }, false,
     EFI_LOAD_ERROR},
    {"a command size of 0", nullptr, [](Bytes *i) { PutField<uint32_t>(i, CommandOffset(*i, 1), 4, 0); }, false,
     EFI_LOAD_ERROR},
    {"a command size that is not a multiple of 8", nullptr,
     [](Bytes *i) { PutField<uint32_t>(i, CommandOffset(*i, 1), 4, 0x44); }, false, EFI_LOAD_ERROR},
    {"more commands than the command area holds", nullptr,
     [](Bytes *i) { PutField<uint32_t>(i, 0, FIELD(mach_header_64, ncmds), 7); }, false, EFI_LOAD_ERROR},
    {"more sections than the segment command holds", nullptr,
     [](Bytes *i) { PutField<uint32_t>(i, Segment(*i, 1), FIELD(segment_command_64, nsects), 3); }, false,
     EFI_LOAD_ERROR},
    {"segment bytes past the end of the file", nullptr,
     [](Bytes *i) { PutField<uint64_t>(i, Segment(*i, 2), FIELD(segment_command_64, fileoff), i->size() - 8); },
     false, EFI_LOAD_ERROR},
    {"a segment file offset far beyond the file", nullptr,
     [](Bytes *i) { PutField<uint64_t>(i, Segment(*i, 1), FIELD(segment_command_64, fileoff), ~0ull - 0xFFF); },
     false, EFI_LOAD_ERROR},
    {"overlapping segments", nullptr,
     [](Bytes *i) { PutField<uint64_t>(i, Segment(*i, 1), FIELD(segment_command_64, vmaddr), kBase); }, false,
     EFI_LOAD_ERROR},
    {"a segment larger than the kernel region", nullptr,
     [](Bytes *i) { PutField<uint64_t>(i, Segment(*i, 1), FIELD(segment_command_64, vmsize), 0x40001000ull); },
     false, EFI_LOAD_ERROR},
    {"a segment address that wraps", nullptr,
     [](Bytes *i) { PutField<uint64_t>(i, Segment(*i, 2), FIELD(segment_command_64, vmaddr), ~0ull - 0xFFF); },
     false, EFI_LOAD_ERROR},
    {"a segment off a page boundary", nullptr,
     [](Bytes *i) { PutField<uint64_t>(i, Segment(*i, 1), FIELD(segment_command_64, vmaddr), kBase + 0x1010); },
     false, EFI_LOAD_ERROR},
    {"a non-empty segment at address 0", nullptr,
     [](Bytes *i) { PutField<uint64_t>(i, Segment(*i, 1), FIELD(segment_command_64, vmaddr), 0); }, false,
     EFI_LOAD_ERROR},
    {"__TEXT not holding the header while sliding", nullptr,
     [](Bytes *i) { PutField<uint64_t>(i, Segment(*i, 0), FIELD(segment_command_64, filesize), 0x100); }, true,
     EFI_LOAD_ERROR},
    {"a relocation outside every segment",
     R"({"Segments": [{"Name": "__TEXT"}, {"Name": "__DATA", "Sections": [{"Name": "__data",
        "Contents": {"Quads": [1]}}]}], "LocalRelocations": [{"Offset": "0x10000"}]})",
     nullptr, true, EFI_LOAD_ERROR},
    {"a relocation reaching back before every segment",
     R"({"Segments": [{"Name": "__TEXT"}, {"Name": "__DATA", "Sections": [{"Name": "__data",
        "Contents": {"Quads": [1]}}]}], "LocalRelocations": [{"Offset": "-0x1004"}]})",
     nullptr, true, EFI_LOAD_ERROR},
    {"a relocation straddling the end of its segment",
     R"({"Segments": [{"Name": "__TEXT"}, {"Name": "__DATA", "Sections": [{"Name": "__data",
        "Contents": {"Quads": [1]}}]}], "LocalRelocations": [{"Offset": "0xffc"}]})",
     nullptr, true, EFI_LOAD_ERROR},
    {"a pc-relative relocation",
     R"({"Segments": [{"Name": "__TEXT"}, {"Name": "__DATA", "Sections": [{"Name": "__data",
        "Contents": {"Quads": [1]}}]}], "LocalRelocations": [{"Offset": 0, "PcRel": true}]})",
     nullptr, true, EFI_LOAD_ERROR},
    {"an external relocation in the local table",
     R"({"Segments": [{"Name": "__TEXT"}, {"Name": "__DATA", "Sections": [{"Name": "__data",
        "Contents": {"Quads": [1]}}]}], "LocalRelocations": [{"Offset": 0, "Extern": true}]})",
     nullptr, true, EFI_LOAD_ERROR},
    {"a 4-byte relocation",
     R"({"Segments": [{"Name": "__TEXT"}, {"Name": "__DATA", "Sections": [{"Name": "__data",
        "Contents": {"Quads": [1]}}]}], "LocalRelocations": [{"Offset": 0, "Length": 2}]})",
     nullptr, true, EFI_LOAD_ERROR},
    {"a relocation of another type",
     R"({"Segments": [{"Name": "__TEXT"}, {"Name": "__DATA", "Sections": [{"Name": "__data",
        "Contents": {"Quads": [1]}}]}], "LocalRelocations": [{"Offset": 0, "Type": 1}]})",
     nullptr, true, EFI_LOAD_ERROR},
    {"relocations without a writable segment",
     R"({"Segments": [{"Name": "__TEXT"}, {"Name": "__CONST", "Protection": "r", "Sections": [{"Name": "__c",
        "Contents": {"Quads": [1]}}]}], "LocalRelocations": [{"Offset": 0}]})",
     nullptr, true, EFI_LOAD_ERROR},
    {"relocations without __LINKEDIT",
     R"({"NoLinkedit": true, "Segments": [{"Name": "__TEXT"}, {"Name": "__DATA", "Sections": [{"Name": "__data",
        "Contents": {"Quads": [1]}}]}]})",
     [](Bytes *i) {
       // Turn the thread command's slot into a dysymtab claiming relocations; the entry is then missing too,
       // but the relocation check comes first.
       size_t at = FindCommand(*i, LC_UNIXTHREAD);
       // Only the command type changes. The old command size stays, so stepping from command to
       // command still works, and a thread command is long enough to be read as a
       // dysymtab_command.
       PutField<uint32_t>(i, at, 0, LC_DYSYMTAB);
       // A count of one is enough to make the loader look for the table, which it cannot find
       // without __LINKEDIT.
       PutField<uint32_t>(i, at, FIELD(dysymtab_command, nlocrel), 1);
     },
     true, EFI_LOAD_ERROR},
    {"the relocation table outside __LINKEDIT", nullptr,
     [](Bytes *i) { PutField<uint32_t>(i, FindCommand(*i, LC_DYSYMTAB), FIELD(dysymtab_command, locreloff), 0); },
     true, EFI_LOAD_ERROR},
    {"the symbol table running past __LINKEDIT", nullptr,
     [](Bytes *i) { PutField<uint32_t>(i, FindCommand(*i, LC_SYMTAB), FIELD(symtab_command, nsyms), 6); }, true,
     EFI_LOAD_ERROR},
    {"a thread state of another flavour", nullptr,
     [](Bytes *i) { PutField<uint32_t>(i, FindCommand(*i, LC_UNIXTHREAD), FIELD(thread_command, flavor), 1); },
     false, EFI_UNSUPPORTED},
    {"a thread state too short for the instruction pointer", nullptr,
     [](Bytes *i) { PutField<uint32_t>(i, FindCommand(*i, LC_UNIXTHREAD), FIELD(thread_command, count), 34); },
     false, EFI_LOAD_ERROR},
    {"no entry point", nullptr,
     [](Bytes *i) { PutField<uint32_t>(i, FindCommand(*i, LC_UNIXTHREAD), 0, 0x1B); }, false, EFI_LOAD_ERROR},
    {"an entry point outside the segments", R"({"Entry": "0xffffff8000900000", "Segments": [{"Name": "__TEXT"}]})",
     nullptr, false, EFI_LOAD_ERROR},
    {"a bad magic", nullptr, [](Bytes *i) { PutField<uint32_t>(i, 0, 0, MH_MAGIC_64 + 1); }, false,
     EFI_LOAD_ERROR},
    {"a byte-swapped header", nullptr, [](Bytes *i) { PutField<uint32_t>(i, 0, 0, MH_CIGAM_64); }, false,
     EFI_LOAD_ERROR},
    {"a header cut short", nullptr, [](Bytes *i) { i->resize(30); }, false, EFI_LOAD_ERROR},
};

// Runs the whole table on one simulated machine, so each attempt has to undo its own load. The
// console text builds up over the cases and is checked once at the end.
TEST_F(MachOLoader, MalformedKernelsAreRefused) {
  for (const MalformedCase &c : kMalformed) {
    SCOPED_TRACE(c.name);
    // BuildKernel returns a copy of its cached image, so spoiling it here does not affect later
    // cases that share the description.
    Bytes image = BuildKernel(c.description ? c.description : kKernel);
    ASSERT_FALSE(image.empty());
    // Performs one load and gives its memory back whatever the result. Without the release, the
    // next load would ask for the same fixed addresses and fail for that reason rather than for
    // the defect under test.
    auto attempt = [&](Bytes *bytes) {
      // The flag is cleared first because an earlier case may have turned sliding on.
      gBoot.BootFlags &= ~kBootSlideEnabled;
      if (c.slide) EnableSlide(0x200000);
      EFI_STATUS status = Load(bytes);
      FreeAllTracked();
      ResetKernelMemory();
      return status;
    };
    if (c.corrupt) {
      // The image loads as built, so it is the change that is refused.
      Bytes intact = image;
      // Loads a separate copy, so whatever a load does to its buffer cannot reach the image that
      // is spoiled next.
      ASSERT_EQ(attempt(&intact), EFI_SUCCESS);
      c.corrupt(&image);
    }
    EXPECT_EQ(attempt(&image), c.expected);
  }
  EXPECT_THAT(simfw::ConsoleText(), testing::HasSubstr("Only 64-bit version of LC_UNIXTHREAD is supported\r\n"));
  // The bad-magic case stores MH_MAGIC_64 + 1, and 0xfeedfacf + 1 is 0xfeedfad0.
  EXPECT_THAT(simfw::ConsoleText(), testing::HasSubstr("Mach-O file has bad magic number 0xfeedfad0\r\n"));
}

TEST_F(MachOLoader, ASegmentThatCannotBeAllocatedFailsTheLoad) {
  Bytes image = BuildKernel(kKernel);
  // The second segment's pages are taken already.
  EFI_PHYSICAL_ADDRESS taken = Phys(kData);
  ASSERT_EQ(gFirmware.BootServices->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &taken), EFI_SUCCESS);
  EXPECT_EQ(Load(&image), EFI_OUT_OF_RESOURCES);
  gFirmware.BootServices->FreePages(taken, 1);
}

// The loader's entry for a run that must end in the failure exit: a 32-bit kernel.
Bytes g32BitKernel;
EFI_STATUS EFIAPI Load32BitKernel(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  EfiInitializeDriverLib(image, system_table);
  gFirmware.ImageHandle = image;
  FileHandle file = MemoryFile(&g32BitKernel);
  KernelImageInfo info = {};
  return LoadKernel(&file, &info);
}

TEST_F(MachOLoader, A32BitKernelEndsTheBoot) {
  // A thin i386 kernel, and a 32-bit header that claims x86-64.
  for (uint32_t cputype : {0x00000007u, uint32_t(CPU_TYPE_X86_64)}) {
    SCOPED_TRACE(cputype);
    g32BitKernel.assign(64, 0);
    Put<uint32_t>(&g32BitKernel, 0, MH_MAGIC);
    Put<uint32_t>(&g32BitKernel, 4, cputype);
    Put<uint32_t>(&g32BitKernel, 8, CPU_SUBTYPE_X86_64_ALL);
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(simfw::CreateImage(Load32BitKernel, &image), EFI_SUCCESS);
    simfw::Outcome outcome = simfw::RunImage(image);
    EXPECT_EQ(outcome.kind, simfw::Outcome::Exit);
    EXPECT_EQ(outcome.status, EFI_UNSUPPORTED);
    EXPECT_THAT(simfw::ConsoleText(),
                testing::HasSubstr("Booting from 32-bit kernelcache is not supported. Exiting.\r\n"));
    simfw::Reset();
    EfiInitializeDriverLib(nullptr, simfw::SystemTable());
  }
}

TEST_F(MachOLoader, WalkersVisitSegmentsAndTheirSectionsOnly) {
  Bytes image = BuildKernel(kKernel);
  image.resize((image.size() + 7) & ~size_t(7));
  // Taken after the resize, which may move the buffer and would leave an earlier pointer dangling.
  auto *header = reinterpret_cast<mach_header_64 *>(image.data());
  std::vector<std::string> seen;
  for (segment_command_64 *s = GetFirstSegment(header); s; s = GetNextSegment(header, s)) {
    // Mach-O names fill a fixed 16-byte field and have no terminator when they use all of it, so
    // strnlen limits the read.
    seen.push_back(std::string(s->segname, strnlen(s->segname, 16)));
    for (section_64 *c = GetFirstSection(s); c; c = GetNextSection(s, c))
      seen.push_back("  " + std::string(c->sectname, strnlen(c->sectname, 16)));
  }
  EXPECT_THAT(seen, testing::ElementsAre("__TEXT", "  __text", "__DATA", "  __data", "  __bss", "__LINKEDIT"));

  // Commands that claim more room than the command area stop the walk there.
  header->sizeofcmds = static_cast<uint32_t>(Segment(image, 1) + 100 - sizeof(mach_header_64));
  // The command area now ends 100 bytes into the __DATA command, which needs 72 + 2 * 80 = 232.
  // The __TEXT command before it is still whole, so the first lookup must succeed and the next one
  // must give null.
  segment_command_64 *first = GetFirstSegment(header);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetNextSegment(header, first), nullptr);
  // The command is 72 + 80 = 152 bytes long, while two sections would need 232. The walker must
  // then refuse even the first section, although that one would fit.
  first->nsects = 2;  // the command holds one
  EXPECT_EQ(GetFirstSection(first), nullptr);
}

TEST_F(MachOLoader, TheSliceOfAFatImageIsLoadedFromItsOffset) {
  // Two kernels whose __text differs; the preferred subtype's slice is the second in the file.
  std::string plain = R"({"CpuSubtype": 3, "Entry": {"Section": "__TEXT,__text"}, "Segments": [{"Name": "__TEXT", "Sections": [{"Name": "__text",
      "Contents": {"Hex": "aaaa"}}]}]})";
  std::string newer = R"({"CpuSubtype": 8, "Entry": {"Section": "__TEXT,__text"}, "Segments": [{"Name": "__TEXT", "Sections": [{"Name": "__text",
      "Contents": {"Hex": "bbbb"}}]}]})";
  // Calls the tool directly because BuildKernel runs its macho command, while a fat image needs
  // build.
  Bytes fat = Kcache("build", R"({"Slices": [)" + plain + "," + newer + "]}");
  for (uint32_t subtype : {3u, 8u}) {
    // The loader picks the slice by this preferred subtype. Asking for 3 and then 8 selects the
    // first and then the second slice, so a loader that ignored either the choice or the slice
    // offset would fail one of the rounds.
    gBoot.KernelCpuSubtype = subtype;
    ASSERT_EQ(Load(&fat), EFI_SUCCESS) << subtype;
    // The entry is the start of __text, so the byte there tells which slice was placed: 0xAA for
    // the first, 0xBB for the second.
    EXPECT_EQ(AtPhysical<uint8_t>(info_.entryPhys), subtype == 8 ? 0xBB : 0xAA);
    // Both slices are linked at the same default base, so the first kernel's pages have to be
    // released before the second round can claim them.
    FreeAllTracked();
    ResetKernelMemory();
  }
}

}  // namespace
