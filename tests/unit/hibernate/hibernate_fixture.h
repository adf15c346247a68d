// A machine for resume tests: a display, ACPI tables, an SMC, and a disk whose second partition holds a sleep
// image written by the test's own writer; helpers for the variables that point at it and for reading back
// what the loader handed to the restore code.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "graphics/boot_screen.h"
#include "graphics/graphics_output.h"
#include "handoff/device_tree.h"
#include "handoff/platform_model.h"
#include "hibernate/hibernate_state.h"
#include "lib/firmware_services.h"
#include "platform/settings.h"
#include "sim/acpi_tables.h"
#include "sim/block_device.h"
#include "sim/frame_buffer.h"
#include "sim/gpt.h"
#include "sim/graphics_protocols.h"
#include "sim/hibernate_block_reader.h"
#include "sim/maker_protocols.h"
#include "sim/simfw.h"
#include "sim/smc_io_protocol.h"
#include "unit/boot/volume_test_support.h"
#include "unit/hibernate/sleep_image_writer.h"

constexpr uint64_t kPartitionFirstBlock = 2048;  // the partition starts 1 MiB into the disk
constexpr uint64_t kDiskBytes = 96ull << 20;
constexpr uint8_t kVolumeUuid[16] = {0x6A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9};
constexpr const char *kVolumeUuidText = "6A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

class HibernateTest : public BootVolumeTest {
 protected:
  void SetUp() override {
    BootVolumeTest::SetUp();
    ForgetMachineState();
    simfw::InstallMakerProtocols();
    ASSERT_EQ(simfw::InstallConsoleConnect(), EFI_SUCCESS);
    std::string error;
    display_ = SimFrameBufferCreate(1024, 768, &error);
    ASSERT_TRUE(display_) << error;
    ASSERT_EQ(SimFrameBufferInstall(gFirmware.BootServices, display_.get()), EFI_SUCCESS);
    ASSERT_EQ(simfw::InstallAcpiTables(), EFI_SUCCESS);

    disk_ = SimDiskInMemory(kDiskBytes, "disk0");
    whole_ = SimBlockDeviceCreate(disk_, "disk0", 0, 0, false);
    whole_->DevicePath = SimSataDiskDevicePath(0);
    ASSERT_EQ(SimBlockDeviceInstall(gFirmware.BootServices, whole_.get()), EFI_SUCCESS);
    const uint64_t blocks = kDiskBytes / kSimBlockSize - kPartitionFirstBlock - 64;
    GptPartitionRecord record = {2, {}, {0x0BADF00D, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}},
                                 kPartitionFirstBlock, kPartitionFirstBlock + blocks - 1, 0, u""};
    partition_ = SimBlockDeviceCreate(disk_, "disk0p2", kPartitionFirstBlock, blocks, true);
    partition_->DevicePath = GptPartitionDevicePath(whole_->DevicePath, record);
    ASSERT_EQ(SimBlockDeviceInstall(gFirmware.BootServices, partition_.get()), EFI_SUCCESS);
    gBoot.KernelCallGate = 0x1000;
  }
  void TearDown() override {
    ForgetMachineState();
    BootVolumeTest::TearDown();
  }
  // A new machine for the next row of a table.
  void FreshMachine() {
    TearDown();
    SetUp();
  }
  static void ForgetMachineState() {
    ForgetHibernateState();
    ForgetGraphicsOutput();
    ForgetGraphicsConnections();
    ForgetPlatformModelName();
    DTForgetStorage();
  }

  void UseSmc(const simfw::SmcValues &values) { ASSERT_EQ(simfw::InstallSmcIo(values), EFI_SUCCESS); }
  void UseBlockReader(const simfw::HibernateBlockReaderConfig &config = {}) {
    ASSERT_EQ(simfw::InstallHibernateBlockReader(whole_.get(), config), EFI_SUCCESS);
  }

  // The spec with what this machine needs: the partition's place on the disk and a runtime area that holds
  // every runtime region simfw has, with room to spare.
  sleep_image::Spec DefaultSpec() const {
    sleep_image::Spec spec;
    spec.device_base = kPartitionFirstBlock * kSimBlockSize;
    return spec;
  }
  // Writes the image's extents to the partition; `change` edits the header on the way (a malformed image).
  const sleep_image::Image &WriteImage(const sleep_image::Spec &spec,
                                       const std::function<void(HibernationImageHeader *)> &change = nullptr) {
    image_ = sleep_image::Build(spec);
    if (change) {
      change(&image_.header);
      std::memcpy(image_.plain.data(), &image_.header, sizeof image_.header);
      std::memcpy(image_.stored.data(), &image_.header, sizeof image_.header);
    }
    uint64_t k = 0;
    for (const HibernateExtent &e : image_.extents) {
      if (!e.Length) continue;
      EXPECT_TRUE(SimBlockDeviceWriteBytes(*partition_, e.Offset, image_.stored.data() + k, e.Length));
      k += e.Length;
    }
    return image_;
  }

  // "boot-image": the partition's path, a file-path node with the text, the end.
  void SetBootImage(const std::string &text) {
    std::vector<uint8_t> path(partition_->DevicePath.begin(), partition_->DevicePath.end() - 4);
    std::u16string wide = simfw::Utf8ToUtf16(text);
    std::vector<uint8_t> payload((wide.size() + 1) * 2, 0);
    std::memcpy(payload.data(), wide.data(), wide.size() * 2);
    SimDevicePathAppendNode(&path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload.data(), payload.size());
    SimDevicePathAppendEnd(&path);
    simfw::PutVariable(kOrvelBootVariableGuid, u"boot-image", 7, path);
  }
  static std::string Hex(uint64_t v) {
    char text[32];
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
  }
  // The record as the system leaves it, with the key masked by `mask`.
  void SetRecord(const sleep_image::Key &key, const uint8_t *mask = nullptr) {
    HibernateRtcRecord record = {{'O', 'R', 'V', 'L'}, 1, {}, {}};
    for (int i = 0; i < 20; i++) record.BooterSignature[i] = static_cast<uint8_t>(0xB0 + i);
    for (int i = 0; i < 16; i++) record.MaskedKey[i] = key[i] ^ (mask ? mask[i] : 0);
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    simfw::PutVariable(kOrvelBootVariableGuid, u"boot-switch-vars", 7, bytes);
  }
  static bool HasBootVariable(const std::u16string &name) { return simfw::FindVariable(kOrvelBootVariableGuid, name); }

  // Runs the start-up check as the boot sequence would; a resume ends the run.
  simfw::Outcome RunCheck(bool *waits = nullptr, HibernateDescriptor *descriptor = nullptr) {
    return RunAsImage([=] {
      DTInit();
      HibernateDescriptor d = {};
      bool result = CheckHibernate(&d);
      if (waits) *waits = result;
      if (descriptor) *descriptor = d;
    });
  }

  // What the restore code finds: the image buffer (from the page in EAX) and the hand-off records.
  const uint8_t *ImageBuffer(const simfw::Outcome &o) const {
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(o.boot_args) * 4096);
  }
  const HibernationImageHeader &HeaderCopy(const simfw::Outcome &o) const {
    return *reinterpret_cast<const HibernationImageHeader *>(ImageBuffer(o));
  }
  struct Record {
    uint32_t type;
    std::vector<uint8_t> data;
  };
  std::vector<Record> HandoffRecords(const simfw::Outcome &o) const {
    const HibernationImageHeader &h = HeaderCopy(o);
    const uint8_t *at = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(h.HandoffPage) * 4096);
    const uint8_t *end = at + h.HandoffPageCount * 4096ull;
    std::vector<Record> records;
    while (at + 8 <= end) {
      uint32_t type, length;
      std::memcpy(&type, at, 4);
      std::memcpy(&length, at + 4, 4);
      if (at + 8 + length > end) break;
      records.push_back({type, std::vector<uint8_t>(at + 8, at + 8 + length)});
      at += 8 + length;
      if (type == kHandoffEnd) break;
    }
    return records;
  }
  // The image as the restore code sees it in the buffer: image byte k (after the header area).
  std::vector<uint8_t> BufferImage(const simfw::Outcome &o, uint64_t from, uint64_t to) const {
    const HibernationImageHeader &h = image_.header;
    const uint8_t *base = ImageBuffer(o) + 512 - h.HeaderAreaSize;
    return std::vector<uint8_t>(base + from, base + to);
  }
  std::vector<uint8_t> PlainImage(uint64_t from, uint64_t to) const {
    return std::vector<uint8_t>(image_.plain.begin() + from, image_.plain.begin() + to);
  }

  std::unique_ptr<SimFrameBuffer> display_;
  std::shared_ptr<SimDiskStorage> disk_;
  std::unique_ptr<SimBlockDevice> whole_, partition_;
  sleep_image::Image image_;
};
