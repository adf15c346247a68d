// A fresh machine per test for the hand-off code: a boot volume, the loader's image on it, the device tree
// and the kernel region reset around each test, and readers for the in-memory tree.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/command_line.h"
#include "handoff/device_tree.h"
#include "handoff/platform_model.h"
#include "handoff/platform_nodes.h"
#include "kernel/kernel_container.h"
#include "lib/device_path_utils.h"
#include "lib/firmware_services.h"
#include "lib/kernel_memory.h"
#include "lib/plist.h"
#include "lib/tracked_memory.h"
#include "sim/simfw.h"
#include "unit/boot/volume_test_support.h"

class HandoffMachine : public BootVolumeTest {
 protected:
  void SetUp() override {
    BootVolumeTest::SetUp();
    Forget();
  }
  void TearDown() override {
    DTFree();
    ResetKernelMemory();
    BootVolumeTest::TearDown();
    Forget();
  }
  static void Forget() {
    DTForgetStorage();
    ResetKernelMemory();
    ForgetPlatformModelName();
    gPlatformMemoryConfig = {};
    gKernelCachePath = nullptr;
    kernelCacheChecksum = nullptr;
    gConfigDictionary = nullptr;
    PlistForgetStorage();
  }

  // Gives everything of the current machine back and starts a fresh one (for tables of cases in one test).
  void NewMachine(const simfw::MachineConfig &config = simfw::MachineConfig()) {
    FreeAllTracked();
    Forget();
    simfw::Reset(config);
    ResetBootGlobals();
    device_ = nullptr;
    boot_path_override_.clear();
  }

  // Runs body as the loader on the test volume (added when missing), with the loaded image and the boot device
  // path in gBoot and the device tree begun, as the boot has them by the time the record is built.
  simfw::Outcome RunLoader(std::function<void()> body, bool init_tree = true,
                           const std::u16string &file_path = u"\\System\\Library\\CoreServices\\quarn.efi") {
    if (!device_) device_ = AddVolume();
    return RunAsImage(
        [&] {
          gBoot.LoadedImage = simfw::LoadedImage(gFirmware.ImageHandle);
          gBoot.BootDevicePath = boot_path_override_.empty()
                                     ? HandleDevicePath(gBoot.LoadedImage->DeviceHandle)
                                     : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(boot_path_override_.data());
          if (init_tree) ASSERT_EQ(DTInit(), EFI_SUCCESS);
          // The kernel region starts with the kernel, as it does by the time the record is built.
          UINT64 kernel_size = kKernelSize, kernel_address = kKernelAddress;
          ASSERT_NE(AllocateKernelMemory(&kernel_size, &kernel_address), 0u);
          body();
        },
        device_, file_path);
  }

  // A property of the in-memory tree as bytes; nullopt-like empty with found false when absent.
  static bool Property(const char *path, const char *name, std::vector<uint8_t> *value = nullptr) {
    DTNode *node = DTLookup(path, false);
    DTProperty *p = node ? DTFindProperty(node, name) : nullptr;
    if (!p) return false;
    if (value) {
      const uint8_t *bytes = static_cast<const uint8_t *>(p->Value);
      value->assign(bytes, bytes + p->Length);
    }
    return true;
  }
  static std::string PropertyText(const char *path, const char *name) {
    std::vector<uint8_t> v;
    if (!Property(path, name, &v)) return "<absent>";
    if (v.empty() || v.back() != 0) return "<not terminated>";
    return std::string(v.begin(), v.end() - 1);
  }
  static std::vector<uint8_t> Text(const std::string &s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
  }
  template <class T>
  static std::vector<uint8_t> BytesOf(const T &value) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&value);
    return std::vector<uint8_t>(b, b + sizeof(T));
  }

  static constexpr UINT64 kKernelAddress = 0xFFFFFF8001000000ull;  // physical 16 MiB
  static constexpr UINT64 kKernelSize = 0x20000;

  EFI_HANDLE device_ = nullptr;
  std::vector<uint8_t> boot_path_override_;  // a boot device path to use instead of the volume's
};
