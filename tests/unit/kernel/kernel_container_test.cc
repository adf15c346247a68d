// The compressed container: Adler-32, expansion with both coders in thin and fat layouts, every refusal, the
// slide lock of an unslidable cache, and what is left behind (the checksum block, no buffers, a closed file).
#include <gmock/gmock.h>

#include <functional>

#include "kernel/kernel_container.h"
#include "lib/firmware_services.h"
#include "lzcodec/lzss_encode.h"
#include "lzcodec/lzvn_encode.h"
#include "sim/host_directory_fs.h"
#include "unit/kernel/macho_test_support.h"

namespace {

using namespace kerneltest;

// Packs kernels into containers, hands them to ReadKernelCache as in-memory files, and checks the
// entry point, the checksum block and what stays allocated. Container and Fat can be nested either
// way to make the layouts, and ReferenceAdler32 both fills the headers and judges Adler32. A
// successful load leaves segments, tracked memory and the global checksum pointer behind, so a
// test that loads in a loop must free, reset and clear these before its next round.
const char kKernel[] = R"({"Entry": {"Section": "__TEXT,__text"}, "Segments": [
  {"Name": "__TEXT", "Sections": [{"Name": "__text", "Contents": {"Text": "kernel text, kernel text, kernel text"}}]},
  {"Name": "__DATA", "Sections": [{"Name": "__data", "Contents": {"Quads": [{"Section": "__TEXT,__text"}]}}]}],
  "LocalRelocations": [{"Address": {"Section": "__DATA,__data"}}]})";

// Reduces after each byte, so neither sum can overflow and both stay below 65521, which fits 16
// bits. For "a", which is 97, both sums end at 98, giving 0x00620062; empty data gives 1.
uint32_t ReferenceAdler32(const Bytes &data) {
  uint64_t a = 1, b = 0;
  for (uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return uint32_t(b << 16 | a);
}

// Puts a 384-byte header before the stream, with big-endian numbers: the checksum of the expanded
// image at 8, its size at 12, the stream's size at 16 and the slide version at 20. A tag other
// than "lzss" gets an LZVN stream.
Bytes Container(const Bytes &image, const char *tag, uint32_t slide_version = 1) {
  Bytes stream = std::string(tag) == "lzss" ? lzcodec::LzssEncode(image.data(), image.size())
                                            : lzcodec::LzvnEncode(image.data(), image.size());
  Bytes out(384, 0);
  std::memcpy(out.data(), "comp", 4);
  std::memcpy(out.data() + 4, tag, 4);
  Put<uint32_t>(&out, 8, __builtin_bswap32(ReferenceAdler32(image)));
  Put<uint32_t>(&out, 12, __builtin_bswap32(uint32_t(image.size())));
  Put<uint32_t>(&out, 16, __builtin_bswap32(uint32_t(stream.size())));
  Put<uint32_t>(&out, 20, __builtin_bswap32(slide_version));
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

// A big-endian fat file of x86-64 slices of the given subtypes, each page-aligned.
Bytes Fat(const std::vector<std::pair<uint32_t, Bytes>> &slices) {
  Bytes out(0x1000, 0);
  Put<uint32_t>(&out, 0, __builtin_bswap32(0xCAFEBABE));
  Put<uint32_t>(&out, 4, __builtin_bswap32(uint32_t(slices.size())));
  for (size_t i = 0; i < slices.size(); i++) {
    // Records of 20 bytes follow the 8-byte header, so the second starts at 28. They share the
    // first page, which ends where the first slice begins.
    size_t record = 8 + 20 * i;
    Put<uint32_t>(&out, record, __builtin_bswap32(CPU_TYPE_X86_64));
    Put<uint32_t>(&out, record + 4, __builtin_bswap32(slices[i].first));
    // The output is padded to a page at this point, so its size is the offset at which the slice
    // is about to be appended.
    Put<uint32_t>(&out, record + 8, __builtin_bswap32(uint32_t(out.size())));
    Put<uint32_t>(&out, record + 12, __builtin_bswap32(uint32_t(slices[i].second.size())));
    // The alignment is stored as a power of two: 12 means 4096 bytes.
    Put<uint32_t>(&out, record + 16, __builtin_bswap32(12));
    out.insert(out.end(), slices[i].second.begin(), slices[i].second.end());
    // Rounds up to the next page: a size of 0x2234 becomes 0x3000, and one already on a page
    // boundary stays as it is.
    out.resize((out.size() + 0xFFF) & ~size_t(0xFFF), 0);
  }
  return out;
}

// An empty result means that no checksum was kept, which cannot be confused with four zero bytes.
Bytes Checksum() { return kernelCacheChecksum ? Bytes(kernelCacheChecksum, kernelCacheChecksum + 4) : Bytes(); }

class KernelContainer : public KernelMachine {
 protected:
  void TearDown() override {
    kernelCacheChecksum = nullptr;  // freed with all tracked memory
    KernelMachine::TearDown();
  }
  void SetUp() override {
    KernelMachine::SetUp();
    kTextSection = FirstSectionAddress(BuildKernel(kKernel));
  }
  // Compared before and after a read to show which tracked blocks the call left behind.
  UINTN TrackedPools() {
    TrackedMemoryCounts counts;
    GetTrackedMemoryCounts(&counts);
    return counts.Pools;
  }
  // The handle refers to the caller's bytes, so they must outlive the call. The check inside is an
  // EXPECT because an ASSERT cannot be used in a function that returns a value.
  EFI_STATUS Read(Bytes *bytes) {
    FileHandle file = MemoryFile(bytes);
    EFI_STATUS status = ReadKernelCache(&file, &info_);
    // The handle is left over the caller's bytes or over nothing, never over a buffer of the call.
    EXPECT_TRUE(file.Buffer == nullptr || file.Buffer == bytes->data());
    return status;
  }
  KernelImageInfo info_ = {};
  uint64_t kTextSection = 0;  // where __text is linked
};

TEST_F(KernelContainer, Adler32MatchesTheDefinition) {
  EXPECT_EQ(Adler32(nullptr, 0), 1u);
  EXPECT_EQ(Adler32(reinterpret_cast<const UINT8 *>("a"), 1), 0x00620062u);
  EXPECT_EQ(Adler32(reinterpret_cast<const UINT8 *>("Wikipedia"), 9), 0x11E60398u);
  // Long runs of the largest byte are where deferred reductions would overflow.
  Bytes ones(1 << 20, 0xFF);
  EXPECT_EQ(Adler32(ones.data(), ones.size()), ReferenceAdler32(ones));
  Bytes mixed(70001);
  // The shifted term changes every 128 bytes and so keeps the pattern from repeating every 256.
  for (size_t i = 0; i < mixed.size(); i++) mixed[i] = uint8_t(i * 131 + (i >> 7));
  EXPECT_EQ(Adler32(mixed.data(), mixed.size()), ReferenceAdler32(mixed));
  // Every length around the 16-byte blocks and the runs between reductions, from every alignment.
  for (size_t length : {1, 15, 16, 17, 31, 32, 33, 5551, 5552, 5553, 11104, 11121}) {
    for (size_t offset = 0; offset < 16; offset += 5) {
      const Bytes part(mixed.begin() + offset, mixed.begin() + offset + length);
      ASSERT_EQ(Adler32(part.data(), part.size()), ReferenceAdler32(part)) << length << " from " << offset;
    }
  }
}

TEST_F(KernelContainer, BothCodersInThinAndFatLayoutsGiveTheKernel) {
  Bytes kernel = BuildKernel(kKernel);
  ASSERT_FALSE(kernel.empty());
  Bytes other = BuildKernel(R"({"CpuSubtype": 8, "Segments": [{"Name": "__TEXT", "Address": "0xffffff8000600000"}]})");
  // The slice that must be passed over comes first and is linked elsewhere, so taking the first
  // slice would show in the entry point.
  Bytes fat = Fat({{8, other}, {3, kernel}});
  struct Layout {
    const char *name;
    std::function<Bytes(const char *tag)> make;
    // A container around a fat image is summed over the whole fat file, while in a fat file of
    // containers the sum covers just the chosen kernel.
    const Bytes &checked;  // what the chosen container's checksum covers
  } layouts[] = {
      {"a container", [&](const char *tag) { return Container(kernel, tag); }, kernel},
      {"a container holding a fat image", [&](const char *tag) { return Container(fat, tag); }, fat},
      {"a fat file of containers",
       [&](const char *tag) { return Fat({{8, Container(other, tag)}, {3, Container(kernel, tag)}}); }, kernel},
  };
  for (const Layout &layout : layouts) {
    for (const char *tag : {"lzss", "lzvn"}) {
      SCOPED_TRACE(testing::Message() << layout.name << ", " << tag);
      Bytes cache = layout.make(tag);
      UINTN pools = TrackedPools();
      info_ = {};
      ASSERT_EQ(Read(&cache), EFI_SUCCESS);
      EXPECT_EQ(info_.entryVirt, kTextSection);
      // The mask keeps the low 30 bits, turning a linked address into the physical one:
      // 0xffffff8000600000 would give 0x600000. The text is then read straight from that memory.
      EXPECT_EQ(0, std::memcmp(reinterpret_cast<void *>(kTextSection & 0x3FFFFFFF), "kernel text", 11));
      Bytes expected(4);
      Put<uint32_t>(&expected, 0, __builtin_bswap32(ReferenceAdler32(layout.checked)));
      EXPECT_EQ(Checksum(), expected);
      EXPECT_EQ(TrackedPools(), pools + 1);  // only the checksum block stays
      FreeAllTracked();
      ResetKernelMemory();
      kernelCacheChecksum = nullptr;
    }
  }
}

// The container comes from Kcache and not from this file's Container, so the reader is also tried
// on a header that the helper did not write.
TEST_F(KernelContainer, TheToolsContainerIsReadToo) {
  Bytes cache = Kcache("build", kKernel, "--compression lzvn --literals --slide-version 0");
  // A slide has to be on beforehand, or the unslid entry point below would prove nothing.
  EnableSlide(0x400000);
  ASSERT_EQ(Read(&cache), EFI_SUCCESS);
  EXPECT_EQ(info_.entryVirt, kTextSection);  // slideVersion 0: loaded unslid
}

TEST_F(KernelContainer, AnUnslidableCacheLocksTheSlideOff) {
  Bytes kernel = BuildKernel(kKernel);
  for (uint32_t slide_version : {0u, 1u}) {
    SCOPED_TRACE(slide_version);
    Bytes cache = Container(kernel, "lzvn", slide_version);
    EnableSlide(0x200000);
    // The round with version 0 runs first and ends with the lock set, so it must be cleared for
    // the round that expects a slide.
    gBoot.SlideLocked = false;
    ASSERT_EQ(Read(&cache), EFI_SUCCESS);
    bool slid = slide_version != 0;
    EXPECT_EQ(info_.entryVirt, kTextSection + (slid ? 0x200000 : 0));
    // The quad in __data holds the address of __text and is listed as a local relocation, so a
    // slide must be added to it as well as to the entry point.
    EXPECT_EQ(AtPhysical<uint64_t>(info_.physStart + 0x1000), kTextSection + (slid ? 0x200000 : 0));
    EXPECT_EQ(bool(gBoot.BootFlags & kBootSlideEnabled), slid);
    EXPECT_EQ(gBoot.SlideLocked, !slid);
    EXPECT_EQ(gBoot.KernelSlide, slid ? 0x200000u : 0u);
    FreeAllTracked();
    ResetKernelMemory();
    kernelCacheChecksum = nullptr;
  }
}

TEST_F(KernelContainer, BadContainersAreRefusedAndLeaveNothingBehind) {
  Bytes kernel = BuildKernel(kKernel);
  // These two write and read the header's big-endian fields, so a case can move a value by one and
  // leave the rest of the container intact.
  auto be = [](Bytes *b, size_t at, uint32_t v) { Put<uint32_t>(b, at, __builtin_bswap32(v)); };
  auto field = [](const Bytes &b, size_t at) { return __builtin_bswap32(Get<uint32_t>(b, at)); };
  struct Case {
    const char *name;
    const char *tag;
    std::function<void(Bytes *)> corrupt;
    // The status tells where the refusal came: EFI_NOT_FOUND for a stream reaching past the end of
    // the file, EFI_DEVICE_ERROR for one that does not expand to what the header states,
    // EFI_LOAD_ERROR for a short header or an image that is no kernel.
    EFI_STATUS expected;
  } cases[] = {
      {"another coder's tag", "lzvn", [](Bytes *b) { std::memcpy(b->data() + 4, "lzma", 4); }, EFI_UNSUPPORTED},
      {"a checksum off by one", "lzvn", [&](Bytes *b) { be(b, 8, field(*b, 8) + 1); }, EFI_DEVICE_ERROR},
      {"a checksum off by one (LZSS)", "lzss", [&](Bytes *b) { be(b, 8, field(*b, 8) + 1); }, EFI_DEVICE_ERROR},
      {"an expanded size one larger than the stream gives", "lzvn", [&](Bytes *b) { be(b, 12, field(*b, 12) + 1); },
       EFI_DEVICE_ERROR},
      {"an expanded size one larger (LZSS)", "lzss", [&](Bytes *b) { be(b, 12, field(*b, 12) + 1); },
       EFI_DEVICE_ERROR},
      {"an expanded size one smaller", "lzvn", [&](Bytes *b) { be(b, 12, field(*b, 12) - 1); }, EFI_DEVICE_ERROR},
      {"a stream the decoder rejects", "lzvn", [](Bytes *b) { (*b)[384] = 0x70; }, EFI_DEVICE_ERROR},
      {"a stream longer than the file", "lzvn", [&](Bytes *b) { be(b, 16, field(*b, 16) + 1); }, EFI_NOT_FOUND},
      {"a file cut inside the stream", "lzvn", [](Bytes *b) { b->resize(b->size() - 1); }, EFI_NOT_FOUND},
      {"a header cut short", "lzvn", [](Bytes *b) { b->resize(200); }, EFI_LOAD_ERROR},
      {"an expanded image that is no kernel", "lzvn",
       [&](Bytes *b) {
         // Packed with a correct checksum and sizes, so expansion succeeds and the refusal comes
         // from loading the image.
         Bytes junk(4096, 0x41);
         *b = Container(junk, "lzvn");
       },
       EFI_LOAD_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes cache = Container(kernel, c.tag);
    c.corrupt(&cache);
    UINTN pools = TrackedPools();
    EXPECT_EQ(Read(&cache), c.expected);
    EXPECT_EQ(TrackedPools(), pools);
    EXPECT_EQ(kernelCacheChecksum, nullptr);
    FreeAllTracked();
    ResetKernelMemory();
  }
}

TEST_F(KernelContainer, AllocationFailuresAreOutOfResources) {
  Bytes kernel = BuildKernel(kKernel);
  Bytes cache = Container(kernel, "lzss");
  // A first tracked block makes the tag storage, so the faults below hit the container's own buffers.
  FreeTrackedPool(AllocateTrackedPool(8));
  // The first round fails the first allocation; the second lets that one pass and fails the next,
  // when a buffer is already held.
  for (uint32_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    simfw::FailAllocatePool(nth);
    EXPECT_EQ(Read(&cache), EFI_OUT_OF_RESOURCES);
    simfw::ClearFaults();
  }
}

TEST_F(KernelContainer, AnUncompressedKernelIsAcceptedWithItsOwnChecksumBytes) {
  Bytes kernel = BuildKernel(kKernel);
  ASSERT_EQ(Read(&kernel), EFI_SUCCESS);
  EXPECT_EQ(info_.entryVirt, kTextSection);
  // With no container header, the four bytes at offset 8 are taken as they stand, the same place
  // where a container keeps its checksum. In a Mach-O header this is the CPU subtype.
  EXPECT_EQ(Checksum(), Bytes(kernel.begin() + 8, kernel.begin() + 12));
}

TEST_F(KernelContainer, AVolumeFileIsClosedOnceExpanded) {
  ScratchDir dir;
  Bytes cache = Container(BuildKernel(kKernel), "lzvn");
  WriteHostFile(dir.path + "/kernelcache", std::string(cache.begin(), cache.end()));
  std::string error;
  auto volume = HostDirectoryFsCreate(dir.path, "disk0p2", &error);
  ASSERT_TRUE(volume) << error;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(HostDirectoryFsInstall(gFirmware.BootServices, volume.get(), &handle), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *root = nullptr;
  ASSERT_EQ(volume->FileSystem.Protocol.OpenVolume(&volume->FileSystem.Protocol, &root), EFI_SUCCESS);
  // Counted with the root already open, so an equal count after the read means the kernel cache's
  // own handle was closed.
  size_t open_before = volume->OpenFiles;

  FileHandle file = {};
  ASSERT_EQ(OpenFile(nullptr, root, u"kernelcache", &file), EFI_SUCCESS);
  ASSERT_EQ(ReadKernelCache(&file, &info_), EFI_SUCCESS);
  EXPECT_EQ(volume->OpenFiles, open_before);
  EXPECT_EQ(file.File, nullptr);
  EXPECT_EQ(file.Buffer, nullptr);
  CloseFile(&file);  // what the caller does next: nothing left to release
  EXPECT_EQ(info_.entryVirt, kTextSection);
  root->Close(root);
}

}  // namespace
