// Slice selection in fat files of either byte order, thin files, and the position left behind, on in-memory
// files and on a volume file that moves through its protocol.
#include <gmock/gmock.h>

#include <functional>

#include "kernel/fat_file.h"
#include "lib/firmware_services.h"
#include "sim/host_directory_fs.h"
#include "unit/kernel/macho_test_support.h"

namespace {

using namespace kerneltest;

// One record's processor type and subtype in host byte order; FatFile converts them when it writes
// the record.
struct Arch {
  uint32_t cputype, subtype;
};
constexpr uint32_t kI386 = 7, kArm64 = 0x0100000C;

// A fat file whose slice i is 0x100 bytes of the value i + 1 at offset 0x1000 * (i + 1).
Bytes FatFile(const std::vector<Arch> &archs, bool big_endian) {
  // Every header field, the magic included, goes through this helper, so one flag turns the whole
  // header around. The test runs on a little-endian host, where big-endian output needs the swap.
  auto word = [&](Bytes *out, size_t at, uint32_t v) { Put<uint32_t>(out, at, big_endian ? __builtin_bswap32(v) : v); };
  // The first 0x1000 bytes are for the header and records, then comes one 0x1000 block per slice.
  // Two records give a file of 0x3000 bytes.
  Bytes out(0x1000 * (archs.size() + 1), 0);
  word(&out, 0, 0xCAFEBABE);
  word(&out, 4, uint32_t(archs.size()));
  for (size_t i = 0; i < archs.size(); i++) {
    size_t record = 8 + 20 * i;
    word(&out, record, archs[i].cputype);
    word(&out, record + 4, archs[i].subtype);
    word(&out, record + 8, uint32_t(0x1000 * (i + 1)));
    word(&out, record + 12, 0x100);
    word(&out, record + 16, 12);
    // The fill value tells which slice a read came from: record 0 is filled with 1, record 1 with
    // 2.
    std::memset(out.data() + 0x1000 * (i + 1), int(i + 1), 0x100);
  }
  return out;
}

class FatFileTest : public KernelMachine {};

TEST_F(FatFileTest, TheX8664SliceIsChosenBySubtypeInEitherByteOrder) {
  const Arch x3 = {CPU_TYPE_X86_64, 3}, x8 = {CPU_TYPE_X86_64, 8};
  struct Case {
    std::vector<Arch> archs;
    // When no record has this subtype, only subtype 3 is taken instead. A file with subtype 8
    // alone is therefore refused when 3 is preferred, although its processor type matches.
    uint32_t preferred;
    int slice;  // chosen record, or -1 for EFI_LOAD_ERROR
  } cases[] = {
      {{x3, x8}, 8, 1},
      {{x8, x3}, 8, 0},
      {{x3, x8}, 3, 0},
      {{x8, x3}, 3, 1},
      {{x3, x8, x3}, 3, 2},      // the preferred subtype: the last one wins
      {{x3, x8, x3}, 8, 1},
      {{x3, x3}, 8, 0},          // without the preferred one: the first subtype 3
      {{x8}, 3, -1},
      {{{CPU_TYPE_X86_64, 0x80000003}}, 3, -1},  // subtypes are compared whole, capability bits included
      {{{kI386, 3}, {kArm64, 8}}, 3, -1},
      {{{kI386, 3}, x8, {kArm64, 3}}, 8, 1},
  };
  for (const Case &c : cases) {
    for (bool big_endian : {true, false}) {
      SCOPED_TRACE(testing::Message() << "preferred " << c.preferred << (big_endian ? " big" : " little")
                                      << "-endian, expected slice " << c.slice);
      Bytes bytes = FatFile(c.archs, big_endian);
      FileHandle file = MemoryFile(&bytes);
      // FindArchSlice takes the preferred subtype from this global and not from an argument, so it
      // has to be set before the call.
      gBoot.KernelCpuSubtype = c.preferred;
      // No expected size or offset is 1, so an output that was never written fails the checks
      // below.
      UINT64 size = 1, offset = 1;
      EFI_STATUS status = FindArchSlice(&file, &size, &offset);
      if (c.slice < 0) {
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        continue;
      }
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(offset, 0x1000u * (c.slice + 1));
      EXPECT_EQ(size, 0x100u);
      UINT8 first = 0;
      UINTN count = 1;
      // Reading without a SetFilePosition call shows that FindArchSlice itself left the file at
      // the slice.
      ASSERT_EQ(ReadFile(&file, &count, &first), EFI_SUCCESS);
      EXPECT_EQ(first, c.slice + 1);  // positioned at the slice
    }
  }
}

TEST_F(FatFileTest, MalformedFatFilesAreRefused) {
  const Arch x3 = {CPU_TYPE_X86_64, 3};
  struct Case {
    const char *name;
    // The edits work on a big-endian file with one record at byte 8, whose offset field is at 8 +
    // 8 and size field at 8 + 12. Values other than 0 are therefore swapped. The file is 0x2000
    // bytes long, so a slice at 0x1000 with size 0x2000 runs past its end.
    std::function<void(Bytes *)> corrupt;
  } cases[] = {
      {"no architectures", [](Bytes *b) { Put<uint32_t>(b, 4, 0); }},
      {"a header cut short", [](Bytes *b) { b->resize(7); }},
      {"a record cut short", [](Bytes *b) { b->resize(8 + 20 + 12); }},
      {"more records than the file holds", [](Bytes *b) { Put<uint32_t>(b, 4, __builtin_bswap32(0xFFFFFFFF)); }},
      {"a slice past the end of the file", [](Bytes *b) { Put<uint32_t>(b, 8 + 12, __builtin_bswap32(0x2000)); }},
      {"a slice starting past the end", [](Bytes *b) { Put<uint32_t>(b, 8 + 8, __builtin_bswap32(0x10000)); }},
      {"an empty slice", [](Bytes *b) { Put<uint32_t>(b, 8 + 12, 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = FatFile({x3}, true);
    // The damage is done before MemoryFile is called, because an edit may change the length of the
    // buffer.
    c.corrupt(&bytes);
    FileHandle file = MemoryFile(&bytes);
    UINT64 size, offset;
    EXPECT_EQ(FindArchSlice(&file, &size, &offset), EFI_LOAD_ERROR);
  }
}

TEST_F(FatFileTest, ThinFilesAreOneSliceOrTakenWhole) {
  auto header = [](uint32_t magic, uint32_t cputype, uint32_t subtype) {
    Bytes b(64, 0);
    Put<uint32_t>(&b, 0, magic);
    Put<uint32_t>(&b, 4, cputype);
    Put<uint32_t>(&b, 8, subtype);
    return b;
  };
  Bytes container(400, 0);
  std::memcpy(container.data(), "comp", 4);
  struct Case {
    const char *name;
    Bytes bytes;
    EFI_STATUS expected;
  } cases[] = {
      {"a 64-bit x86-64 kernel", header(MH_MAGIC_64, CPU_TYPE_X86_64, 3), EFI_SUCCESS},
      {"a kernel of the newer subtype", header(MH_MAGIC_64, CPU_TYPE_X86_64, 8), EFI_SUCCESS},
      {"a 32-bit header claiming x86-64", header(MH_MAGIC, CPU_TYPE_X86_64, 3), EFI_SUCCESS},
      {"a kernel for another processor", header(MH_MAGIC_64, kArm64, 3), EFI_LOAD_ERROR},
      {"a 32-bit kernel for its own processor", header(MH_MAGIC, kI386, 3), EFI_SUCCESS},
      {"a byte-swapped 64-bit header", header(MH_CIGAM_64, CPU_TYPE_X86_64, 3), EFI_LOAD_ERROR},
      {"a byte-swapped 32-bit header", header(MH_CIGAM, CPU_TYPE_X86_64, 3), EFI_LOAD_ERROR},
      {"a compressed container", container, EFI_SUCCESS},
      {"anything shorter than a Mach-O header", Bytes(27, 0x11), EFI_LOAD_ERROR},
  };
  gBoot.KernelCpuSubtype = 8;
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    FileHandle file = MemoryFile(&c.bytes);
    file.Position = 5;  // the caller may have read already
    UINT64 size = 0, offset = 1;
    ASSERT_EQ(FindArchSlice(&file, &size, &offset), c.expected);
    if (c.expected != EFI_SUCCESS) continue;
    EXPECT_EQ(size, c.bytes.size());
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(file.Position, 0u);
  }
}

TEST_F(FatFileTest, AVolumeFileIsPositionedThroughItsProtocol) {
  ScratchDir dir;
  Bytes bytes = FatFile({{kI386, 3}, {CPU_TYPE_X86_64, 3}}, false);
  WriteHostFile(dir.path + "/kernel", std::string(bytes.begin(), bytes.end()));
  std::string error;
  auto volume = HostDirectoryFsCreate(dir.path, "disk0p2", &error);
  ASSERT_TRUE(volume) << error;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(HostDirectoryFsInstall(gFirmware.BootServices, volume.get(), &handle), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *root = nullptr;
  ASSERT_EQ(volume->FileSystem.Protocol.OpenVolume(&volume->FileSystem.Protocol, &root), EFI_SUCCESS);

  FileHandle file = {};
  ASSERT_EQ(OpenFile(nullptr, root, u"kernel", &file), EFI_SUCCESS);
  UINT64 size = 0, offset = 0;
  ASSERT_EQ(FindArchSlice(&file, &size, &offset), EFI_SUCCESS);
  EXPECT_EQ(offset, 0x2000u);
  UINT8 first = 0;
  UINTN count = 1;
  ASSERT_EQ(ReadFile(&file, &count, &first), EFI_SUCCESS);
  EXPECT_EQ(first, 2);
  auto reads = simfw::CallsTo("File.Read");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().args.at(1), 0x2000u);  // read from where SetPosition put it
  CloseFile(&file);
  root->Close(root);
  EXPECT_EQ(volume->OpenFiles, 0u);
}

TEST_F(FatFileTest, AWholeFileBufferCannotBeMovedPastItsEnd) {
  Bytes bytes(100, 0);
  FileHandle file = MemoryFile(&bytes);
  // The end itself is a valid position: 100 is accepted for 100 bytes and 101 is refused. A
  // refused move leaves the position where it was.
  EXPECT_EQ(SetFilePosition(&file, 100), EFI_SUCCESS);
  EXPECT_EQ(file.Position, 100u);
  EXPECT_EQ(SetFilePosition(&file, 101), EFI_INVALID_PARAMETER);
  EXPECT_EQ(file.Position, 100u);
  EXPECT_EQ(SetFilePosition(nullptr, 0), EFI_INVALID_PARAMETER);
}

}  // namespace
