// The kernel-cache search's machine: a simfw volume over a scratch directory whose root the search is given
// through a recorder of the names opened on it, with the boot options and the search's remembered path and
// checksum cleared around each test.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "boot/options.h"
#include "kernel/kernel_cache.h"
#include "kernel/kernel_container.h"
#include "lib/firmware_services.h"
#include "sim/host_directory_fs.h"
#include "unit/kernel/macho_test_support.h"

namespace kerneltest {

// The volume's own root, the names opened on root_ so far, and whether a signature looked for beside a
// candidate counts among them.
inline EFI_FILE_PROTOCOL *gRealRoot = nullptr;
inline std::vector<std::string> gOpened;
inline bool gRecordSignatures = true;

inline EFI_STATUS EFIAPI RecordingOpen(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **handle, const CHAR16 *name,
                                       UINT64 mode, UINT64 attributes) {
  std::string text = simfw::Utf16ToUtf8(name);
  if (gRecordSignatures || !text.ends_with(".sig")) gOpened.push_back(text);
  return gRealRoot->Open(gRealRoot, handle, name, mode, attributes);
}

class KernelCacheVolume : public KernelMachine {
 protected:
  explicit KernelCacheVolume(bool record_signatures) : record_signatures_(record_signatures) {}

  void SetUp() override {
    KernelMachine::SetUp();
    saved_options_ = gBootOptions;
    gBootOptions = {};
    gBoot.BootFlags &= ~(kBootPlainKernelCache | kBootNetwork);
    gBoot.KernelCacheSuffix = nullptr;
    std::string error;
    volume_ = HostDirectoryFsCreate(dir_.path, "disk0p2", &error);
    ASSERT_TRUE(volume_) << error;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(HostDirectoryFsInstall(gFirmware.BootServices, volume_.get(), &handle), EFI_SUCCESS);
    ASSERT_EQ(volume_->FileSystem.Protocol.OpenVolume(&volume_->FileSystem.Protocol, &gRealRoot), EFI_SUCCESS);
    root_ = *gRealRoot;
    root_.Open = RecordingOpen;
    gRecordSignatures = record_signatures_;
    gOpened.clear();
  }
  void TearDown() override {
    gRealRoot->Close(gRealRoot);
    EXPECT_EQ(volume_->OpenFiles, 0u);
    kernelCacheChecksum = nullptr;
    gKernelCachePath = nullptr;
    gBootOptions = saved_options_;
    KernelMachine::TearDown();
  }

  // Writes bytes to the volume at a path with '\' separators, making its folders.
  void Place(const std::string &relative, const Bytes &bytes) {
    std::string path = dir_.path + "/" + relative;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteHostFile(path, std::string(bytes.begin(), bytes.end()));
  }
  std::string RememberedPath() { return gKernelCachePath ? simfw::Utf16ToUtf8(gKernelCachePath) : "<none>"; }

  ScratchDir dir_;
  std::unique_ptr<HostDirectoryVolume> volume_;
  EFI_FILE_PROTOCOL root_ = {};
  BootOptionSettings saved_options_;
  KernelImageInfo info_ = {};

 private:
  bool record_signatures_;
};

}  // namespace kerneltest
