// A fresh simulated machine per test for the option steps: the loader's globals back at their initial values,
// and on request a boot volume over a host directory with the loader at its usual path.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot_globals.h"
#include "boot/command_line.h"
#include "boot/options.h"
#include "lib/driver_lib.h"
#include "lib/firmware_services.h"
#include "lib/plist.h"
#include "lib/tracked_memory.h"
#include "sim/host_directory_fs.h"
#include "sim/load_file_device.h"
#include "sim/simfw.h"

// gBoot as the image starts with it, taken before any test runs.
inline const BootGlobals kInitialBootGlobals = gBoot;
inline const FirmwareServices kInitialFirmware = gFirmware;

inline constexpr char16_t kLoaderPath[] = u"\\System\\Library\\CoreServices\\quarn.efi";

class OptionsMachine : public ::testing::Test {
 protected:
  virtual simfw::MachineConfig Machine() { return simfw::MachineConfig(); }

  void SetUp() override {
    gBoot = kInitialBootGlobals;
    gFirmware = kInitialFirmware;
    gBootOptions = {};
    gConfigDictionary = nullptr;
    simfw::Reset(Machine());
    ASSERT_EQ(EfiInitializeDriverLib(nullptr, simfw::SystemTable()), EFI_SUCCESS);
    dir_ = ::testing::TempDir() + "options_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override {
    if (gBoot.RootDirectory) gBoot.RootDirectory->Close(gBoot.RootDirectory);
    if (volume_) EXPECT_EQ(volume_->OpenFiles, 0u) << "a file was left open";
    FreeAllTracked();
    PlistForgetStorage();
    EXPECT_TRUE(simfw::FirmwareErrors().empty()) << simfw::FirmwareErrors().front();
    gConfigDictionary = nullptr;
    std::filesystem::remove_all(dir_);
  }

  // A file of the boot volume, "\"-separated as the loader names it.
  void WriteFile(const std::string &path, const std::string &content) {
    std::string host = path;
    for (char &c : host)
      if (c == '\\') c = '/';
    std::filesystem::path full = std::filesystem::path(dir_) / host;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }

  // The boot volume as OpenVolume leaves it: its root as the root directory, the loader's image at `loader`.
  void MountVolume(const std::u16string &loader = kLoaderPath) {
    std::string error;
    volume_ = HostDirectoryFsCreate(dir_, "disk0p2", &error);
    ASSERT_TRUE(volume_) << error;
    EFI_HANDLE device = nullptr;
    ASSERT_EQ(HostDirectoryFsInstall(simfw::BootServices(), volume_.get(), &device), EFI_SUCCESS);
    ASSERT_EQ(volume_->FileSystem.Protocol.OpenVolume(&volume_->FileSystem.Protocol, &gBoot.RootDirectory), EFI_SUCCESS);
    SetLoader(loader, device);
  }

  // A network boot as OpenVolume leaves it: the server (a load-file device) serves the test's files, and the
  // loader's image came from it at `loader`.
  void MountNetwork(const std::u16string &loader) {
    std::string error;
    network_ = SimLoadFileDeviceCreate(dir_, "net0", &error);
    ASSERT_TRUE(network_) << error;
    ASSERT_EQ(SimLoadFileDeviceInstall(simfw::BootServices(), network_.get()), EFI_SUCCESS);
    gBoot.LoadFile = &network_->LoadFile.Protocol;
    gBoot.BootDevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(network_->DevicePath.data());
    SetLoader(loader, network_->Handle);
  }

  // The names the server was asked for, in order, as "net0:NAME".
  static std::vector<std::string> NetworkNamesAsked() {
    std::vector<std::string> names;
    for (const simfw::CallRecord &call : simfw::CallsTo("LoadFile.LoadFile"))
      if (names.empty() || names.back() != call.detail) names.push_back(call.detail);
    return names;
  }

  // The loader's loaded image with that file path (no volume needed).
  void SetLoader(const std::u16string &loader, EFI_HANDLE device = nullptr) {
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(simfw::CreateImage(NoEntry, &image, device, loader), EFI_SUCCESS);
    gFirmware.ImageHandle = image;
    gBoot.LoadedImage = simfw::LoadedImage(image);
  }

  static std::vector<uint8_t> Bytes(const std::string &text) { return {text.begin(), text.end()}; }

  // A property list with one dict of string entries.
  static std::string Plist(const std::vector<std::pair<std::string, std::string>> &strings) {
    std::string text = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto &[key, value] : strings) text += "  <key>" + key + "</key><string>" + value + "</string>\n";
    return text + "</dict>\n</plist>\n";
  }

  static EFI_STATUS EFIAPI NoEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

  std::string dir_;
  std::unique_ptr<HostDirectoryVolume> volume_;
  std::unique_ptr<SimLoadFileDevice> network_;
};
