// A fresh simulated machine per test with boot volumes and network devices served from host trees in a temp
// directory, and a way to run loader code as the body of an image so that a fatal error ends in Exit.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot_globals.h"
#include "graphics/console_mode.h"
#include "lib/driver_lib.h"
#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"
#include "sim/block_device.h"
#include "sim/gpt.h"
#include "sim/host_directory_fs.h"
#include "sim/load_file_device.h"
#include "sim/simfw.h"

// gBoot as a freshly loaded image has it: taken before any test runs.
inline const BootGlobals kPristineBootGlobals = gBoot;
inline const FirmwareServices kPristineFirmware = gFirmware;

class BootVolumeTest : public testing::Test {
 protected:
  void SetUp() override {
    simfw::Reset();
    ResetBootGlobals();
    tree_ = testing::TempDir() + "bootvol_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(tree_);
    std::filesystem::create_directories(tree_);
    simfw::ClearCallLog();
  }
  void TearDown() override {
    FreeAllTracked();
    EXPECT_TRUE(simfw::FirmwareErrors().empty()) << simfw::FirmwareErrors().front();
    std::filesystem::remove_all(tree_);
    gBoot = kPristineBootGlobals;
    gFirmware = kPristineFirmware;
  }

  // gBoot as the loader's entry finds it, pointed at this machine's firmware.
  static void ResetBootGlobals() {
    gBoot = kPristineBootGlobals;
    gFirmware = kPristineFirmware;
    EfiInitializeDriverLib(nullptr, simfw::SystemTable());
  }

  std::string Path(const std::string &relative) const { return tree_ + "/" + relative; }
  void Mkdir(const std::string &relative) { std::filesystem::create_directories(Path(relative)); }
  void Write(const std::string &relative, const std::string &data) {
    std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
    std::ofstream(Path(relative), std::ios::binary) << data;
  }

  // A partition on a SATA disk whose file system serves `relative` (the whole tree by default).
  EFI_HANDLE AddVolume(const std::string &relative = "") {
    std::string error;
    volume_ = HostDirectoryFsCreate(relative.empty() ? tree_ : Path(relative), "disk0p2", &error);
    EXPECT_TRUE(volume_) << error;
    if (!volume_) return nullptr;
    GptPartitionRecord partition = {2, {}, {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}}, 2048, 8191, 0, u""};
    volume_path_ = GptPartitionDevicePath(SimSataDiskDevicePath(0), partition);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(gFirmware.BootServices->InstallProtocolInterface(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                               EFI_NATIVE_INTERFACE, volume_path_.data()),
              EFI_SUCCESS);
    EXPECT_EQ(HostDirectoryFsInstall(gFirmware.BootServices, volume_.get(), &handle), EFI_SUCCESS);
    return handle;
  }
  // A network controller whose load-file protocol serves `relative` (the whole tree by default).
  EFI_HANDLE AddNetwork(const std::string &relative = "") {
    std::string error;
    network_ = SimLoadFileDeviceCreate(relative.empty() ? tree_ : Path(relative), "net0", &error);
    EXPECT_TRUE(network_) << error;
    if (!network_) return nullptr;
    EXPECT_EQ(SimLoadFileDeviceInstall(gFirmware.BootServices, network_.get()), EFI_SUCCESS);
    return network_->Handle;
  }
  EFI_FILE_PROTOCOL *OpenRoot() {
    EFI_FILE_PROTOCOL *root = nullptr;
    EXPECT_EQ(volume_->FileSystem.Protocol.OpenVolume(&volume_->FileSystem.Protocol, &root), EFI_SUCCESS);
    return root;
  }
  EFI_LOAD_FILE_PROTOCOL *Network() { return &network_->LoadFile.Protocol; }

  // Runs `body` as the entry of an image on `device` (none: no device) loaded from `file_path`, set up as the
  // loader's entry point sets itself up. A fatal error ends the run with Exit.
  simfw::Outcome RunAsImage(std::function<void()> body, EFI_HANDLE device = nullptr,
                            const std::u16string &file_path = u"\\System\\Library\\CoreServices\\quarn.efi",
                            const std::vector<uint8_t> *options = nullptr) {
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(simfw::CreateImage(Entry, &image, device, file_path), EFI_SUCCESS);
    if (options) simfw::SetLoadOptionsBytes(image, options->data(), options->size());
    Body() = std::move(body);
    simfw::Outcome outcome = simfw::RunImage(image);
    Body() = nullptr;
    return outcome;
  }

  static std::string Utf8(const CHAR16 *text) { return text ? simfw::Utf16ToUtf8(text) : std::string("<null>"); }

  std::string tree_;
  std::unique_ptr<HostDirectoryVolume> volume_;
  std::vector<uint8_t> volume_path_;
  std::unique_ptr<SimLoadFileDevice> network_;

 private:
  static std::function<void()> &Body() {
    static std::function<void()> body;
    return body;
  }
  static EFI_STATUS EFIAPI Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
    EfiInitializeDriverLib(image, system_table);
    gFirmware.ImageHandle = image;
    InitializeConsole();  // forgets any console control of an earlier machine
    Body()();
    return EFI_SUCCESS;
  }
};

// What a fatal run must show: the failure exit with the message on the console.
inline void ExpectFatal(const simfw::Outcome &outcome, const std::string &message) {
  EXPECT_EQ(outcome.kind, simfw::Outcome::Exit) << simfw::OutcomeKindName(outcome.kind);
  EXPECT_EQ(outcome.status, EFI_ABORTED);
  EXPECT_NE(simfw::ConsoleText().find(message), std::string::npos) << simfw::ConsoleText();
}
