// The RAM disk: read whole into the kernel region from the boot volume or the network, described by the
// "RAMDisk" range; what happens when nothing is configured, the file is missing or unreadable, or memory runs out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot/options.h"
#include "handoff/device_tree.h"
#include "kernel/ram_disk.h"
#include "lib/device_path_utils.h"
#include "lib/firmware_services.h"
#include "lib/kernel_memory.h"
#include "sim/simfw.h"
#include "unit/boot/volume_test_support.h"

namespace {

// Runs LoadRAMDisk as a loaded image and checks its status, the end of the kernel memory range
// before and after, and the "RAMDisk" property. Each test writes its file and sets gBootOptions
// first; Load then prepares the device tree and a kernel allocation, makes the call, and leaves
// what it found in the fixture's members. The boot options and the kernel memory range are global
// state, which SetUp and TearDown reset. The out-of-memory test makes its own run, because it has
// to arm a failure between two allocations.
constexpr UINT64 kKernelAddress = 0xFFFFFF8000200000ull;

// Byte i is the low eight bits of i * 131 / 8; for i = 10 that is 1310 / 8, or 163. Neighbouring
// bytes differ by 16 or 17 modulo 256, so an image shifted by a byte or left as zeros does not
// compare equal.
std::string Image(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 131) >> 3);
  return bytes;
}

// Leaves a pattern in the stack below the caller, where the next call's locals will lie:
// the phase must not take anything it did not set up for its own.
[[gnu::noinline]] void ScribbleStack() {
  volatile uint8_t area[16384];
  for (size_t i = 0; i < sizeof area; i++) area[i] = 0x5A;
}

class RamDisk : public BootVolumeTest {
 protected:
  void SetUp() override {
    BootVolumeTest::SetUp();
    ResetKernelMemory();
    gBootOptions = {};
  }
  // The root is closed while the simulated volume still exists, before the base class tears down.
  // It is also set to null, because a test may call SetUp again on this object and Root() would
  // otherwise hand out the closed one.
  void TearDown() override {
    if (root_) root_->Close(root_);
    root_ = nullptr;
    DTFree();
    gBootOptions = {};
    ResetKernelMemory();
    BootVolumeTest::TearDown();
  }

  // The phase as the boot runs it: after a kernel was placed and the device tree exists.
  simfw::Outcome Load(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, EFI_STATUS *status) {
    return RunAsImage([=] {
      ASSERT_EQ(DTInit(), EFI_SUCCESS);
      UINT64 size = 0x100000, address = kKernelAddress;
      ASSERT_NE(AllocateKernelMemory(&size, &address), 0u);
      GetKernelMemoryRange(&start_, &end_before_);
      ScribbleStack();
      *status = LoadRAMDisk(load_file, root);
      GetKernelMemoryRange(&start_, &end_after_);
      range_ = nullptr;
      if (DTNode *ranges = DTLookup(kDTMemoryMapPath, false)) range_ = DTFindProperty(ranges, "RAMDisk");
      if (range_ && range_->Length == 8) memcpy(range_value_, range_->Value, 8);
    });
  }

  // The range's address and length, checked against the bytes that should be there.
  void ExpectRange(const std::string &bytes) {
    ASSERT_NE(range_, nullptr);
    ASSERT_EQ(range_->Length, 8u);
    EXPECT_EQ(range_value_[0], end_before_);  // the next free kernel address
    EXPECT_EQ(range_value_[1], bytes.size());
    // The stored 32-bit address is used directly as a pointer in this process.
    EXPECT_EQ(memcmp(reinterpret_cast<void *>(uintptr_t(range_value_[0])), bytes.data(), bytes.size()), 0);
  }

  // The volume's root, closed at the end of the test.
  EFI_FILE_PROTOCOL *Root() {
    // Opened on first use, so a test must call AddVolume before it calls Root().
    if (!root_) root_ = OpenRoot();
    return root_;
  }

  EFI_FILE_PROTOCOL *root_ = nullptr;
  UINT64 start_ = 0, end_before_ = 0, end_after_ = 0;
  DTProperty *range_ = nullptr;
  uint32_t range_value_[2] = {};
};

TEST_F(RamDisk, NothingConfiguredDoesNothing) {
  EFI_STATUS status = EFI_ABORTED;
  AddVolume();
  Load(nullptr, Root(), &status);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(range_, nullptr);
  // No file name was set, so the call must succeed without taking kernel memory.
  EXPECT_EQ(end_after_, end_before_);
  EXPECT_EQ(simfw::ConsoleText().find("RAM Disk"), std::string::npos);
}

TEST_F(RamDisk, VolumeImageIsReadWholeAboveTheKernel) {
  const std::string image = Image(3 * 0x100000 + 123);  // more than one read chunk, not page-sized
  Write("images/ramdisk.dmg", image);
  AddVolume();
  gBootOptions.RamDiskPath = const_cast<CHAR16 *>(u"images\\ramdisk.dmg");
  EFI_STATUS status = EFI_ABORTED;
  Load(nullptr, Root(), &status);
  EXPECT_EQ(status, EFI_SUCCESS);
  ExpectRange(image);
  EXPECT_NE(simfw::ConsoleText().find("Looking for RAM Disk file 'images\\ramdisk.dmg'\r\n"), std::string::npos)
      << simfw::ConsoleText();
}

TEST_F(RamDisk, FatImageIsCutToItsSlice) {
  const std::string slice = Image(5000);
  std::string file(4096, '\0');
  const uint8_t header[] = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 1,             // fat, one architecture
                            0x01, 0, 0, 0x07, 0, 0, 0, 3,                  // x86-64, subtype 3
                            0, 0, 0x10, 0, 0, 0, 0x13, 0x88, 0, 0, 0, 12};  // offset 4096, 5000 bytes
  memcpy(file.data(), header, sizeof header);
  // The file is 4096 bytes of header and padding, the 5000-byte slice, and a tail. Only the slice
  // may reach memory, and the range must give 5000 as its length, not the file's size.
  Write("ramdisk.dmg", file + slice + "trailing bytes of another slice");
  AddVolume();
  gBootOptions.RamDiskPath = const_cast<CHAR16 *>(u"ramdisk.dmg");
  EFI_STATUS status = EFI_ABORTED;
  Load(nullptr, Root(), &status);
  EXPECT_EQ(status, EFI_SUCCESS);
  ExpectRange(slice);
}

TEST_F(RamDisk, NetworkImageComesThroughTheLoadFileProtocol) {
  const std::string image = Image(70000);
  Write("System/Library/CoreServices/ramdisk.dmg", image);
  AddNetwork();
  gBootOptions.RamDiskPath = const_cast<CHAR16 *>(u"ramdisk.dmg");
  gBootOptions.RamDiskDevicePath = MakeFilePathNode(nullptr, u"\\System\\Library\\CoreServices\\ramdisk.dmg");
  EFI_STATUS status = EFI_ABORTED;
  Load(Network(), nullptr, &status);
  EXPECT_EQ(status, EFI_SUCCESS);
  ExpectRange(image);
  EXPECT_NE(simfw::ConsoleText().find("Looking for RAM Disk path '"), std::string::npos) << simfw::ConsoleText();
  gFirmware.BootServices->FreePool(gBootOptions.RamDiskDevicePath);
}

// Over the network the slice check fetches the whole image; when that fails (a server that breaks off, an image
// too large for memory) the user is told, as for any read of the image.
TEST_F(RamDisk, ANetworkImageThatCannotBeFetchedIsReported) {
  Write("System/Library/CoreServices/ramdisk.dmg", Image(70000));
  AddNetwork();
  gBootOptions.RamDiskPath = const_cast<CHAR16 *>(u"ramdisk.dmg");
  gBootOptions.RamDiskDevicePath = MakeFilePathNode(nullptr, u"\\System\\Library\\CoreServices\\ramdisk.dmg");
  simfw::FailReadAt("net0:\\System\\Library\\CoreServices\\ramdisk.dmg", 0, EFI_TFTP_ERROR);
  EFI_STATUS status = EFI_ABORTED;
  Load(Network(), nullptr, &status);
  EXPECT_EQ(status, EFI_TFTP_ERROR);
  EXPECT_NE(simfw::ConsoleText().find("Error reading RAM disk\r\n"), std::string::npos) << simfw::ConsoleText();
  EXPECT_EQ(range_, nullptr);
  EXPECT_EQ(end_after_, end_before_);
  gFirmware.BootServices->FreePool(gBootOptions.RamDiskDevicePath);
}

TEST_F(RamDisk, OpenFailuresAreReturnedWithoutARange) {
  struct Row {
    bool network;
    EFI_STATUS expected;
  } rows[] = {{false, EFI_NOT_FOUND}, {true, EFI_UNSUPPORTED}};  // a missing file; a network boot without a path
  for (const Row &row : rows) {
    SCOPED_TRACE(row.network);
    // Each row needs a fresh machine. This call undoes the SetUp made by the framework or by the
    // row before, and the framework's final TearDown pairs with the last SetUp here.
    TearDown();
    SetUp();
    gBootOptions.RamDiskPath = const_cast<CHAR16 *>(u"missing.dmg");
    EFI_STATUS status = EFI_ABORTED;
    if (row.network) {
      AddNetwork();
      Load(Network(), nullptr, &status);
    } else {
      AddVolume();
      Load(nullptr, Root(), &status);
    }
    EXPECT_EQ(status, row.expected);
    EXPECT_EQ(range_, nullptr);
    EXPECT_EQ(end_after_, end_before_);
  }
}

// The volume's files deliver the small reads of the headers and fail the large one of the image.
decltype(EFI_FILE_PROTOCOL::Read) gRealRead;
decltype(EFI_FILE_PROTOCOL::Open) gRealOpen;
// Reads of up to 4096 bytes go through, so the file can be opened and examined. The test's image
// has 20000 bytes, and a read of more than 4096 fails with a size of 0.
EFI_STATUS EFIAPI FailLargeReads(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer) {
  if (*size <= 4096) return gRealRead(self, size, buffer);
  *size = 0;
  return EFI_DEVICE_ERROR;
}
// Swaps the Read function of each file opened through the patched root. The real one is kept in a
// single global, which holds that of the file opened last.
EFI_STATUS EFIAPI OpenFailingFiles(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **file, const CHAR16 *name, UINT64 mode,
                                   UINT64 attributes) {
  EFI_STATUS status = gRealOpen(self, file, name, mode, attributes);
  if (status == EFI_SUCCESS) {
    gRealRead = (*file)->Read;
    (*file)->Read = FailLargeReads;
  }
  return status;
}

TEST_F(RamDisk, ReadErrorIsReportedAndGivesTheMemoryBack) {
  Write("ramdisk.dmg", Image(20000));
  AddVolume();
  EFI_FILE_PROTOCOL *root = Root();
  gRealOpen = root->Open;
  root->Open = OpenFailingFiles;
  gBootOptions.RamDiskPath = const_cast<CHAR16 *>(u"ramdisk.dmg");
  EFI_STATUS status = EFI_ABORTED;
  Load(nullptr, root, &status);
  // Put back before TearDown closes the root and before any later use of the volume.
  root->Open = gRealOpen;
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_NE(simfw::ConsoleText().find("Error reading RAM disk\r\n"), std::string::npos) << simfw::ConsoleText();
  EXPECT_EQ(range_, nullptr);
  // An unchanged end shows that the failed load left no kernel memory in use.
  EXPECT_EQ(end_after_, end_before_);
}

TEST_F(RamDisk, NoKernelMemoryForTheImageIsFatal) {
  Write("ramdisk.dmg", Image(20000));
  AddVolume();
  gBootOptions.RamDiskPath = const_cast<CHAR16 *>(u"ramdisk.dmg");
  EFI_FILE_PROTOCOL *root = Root();
  simfw::Outcome outcome = RunAsImage([root] {
    DTInit();
    UINT64 size = 0x100000, address = kKernelAddress;
    AllocateKernelMemory(&size, &address);
    // Armed only after the kernel has its memory; set any earlier, the failure would hit the
    // kernel's allocation instead of the RAM disk's.
    simfw::FailAllocatePages(1);
    LoadRAMDisk(nullptr, root);
  });
  ExpectFatal(outcome, "Could not allocate RAM disk memory");
}

}  // namespace
