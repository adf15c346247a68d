// A simfw machine for the login front end: a display, PNG decoding, the SHA-1 hash service, a boot volume
// served from a temporary directory (archives go below its built-in archive directory) and firmware pictures.
#pragma once

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/sha1_hash_service.h"
#include "lib/firmware_services.h"
#include "loginwindow/firmware_pictures.h"
#include "platform/settings.h"
#include "sim/firmware_volume.h"
#include "sim/host_directory_fs.h"
#include "sim/image_conversion_protocol.h"
#include "sim/png_writer.h"
#include "ui/resources/archive_images.h"
#include "unit/ui/archive_writer.h"
#include "unit/ui/ui_machine.h"

class LoginUiMachine : public UiMachine {
 protected:
  void SetUp() override {
    UiMachine::SetUp();
    ForgetGuidList();
    LWPixelBufferForgetDecoder();
    ASSERT_EQ(simfw::InstallImageConversion(), EFI_SUCCESS);
    EFI_HANDLE hash = nullptr;
    ASSERT_EQ(InstallSha1HashService(gFirmware.BootServices, &hash), EFI_SUCCESS);
    char name[] = "/tmp/loginui-test-XXXXXX";
    dir_ = mkdtemp(name);
    std::string error;
    volume_ = HostDirectoryFsCreate(dir_, "disk0p2", &error);
    ASSERT_TRUE(volume_) << error;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(HostDirectoryFsInstall(gFirmware.BootServices, volume_.get(), &handle), EFI_SUCCESS);
    ASSERT_EQ(volume_->FileSystem.Protocol.OpenVolume(&volume_->FileSystem.Protocol, &root_), EFI_SUCCESS);
    simfw::ClearCallLog();
  }
  void TearDown() override {
    ForgetGuidList();
    LWPixelBufferForgetDecoder();
    root_->Close(root_);
    std::filesystem::remove_all(dir_);
    UiMachine::TearDown();
  }

  // A solid PNG of the colour 0xRRGGBB.
  static std::vector<uint8_t> Png(int width, int height, uint32_t rgb) {
    // 0xRRGGBB lies in little-endian memory as BB GG RR 00, the encoder's BGRX order.
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, rgb);
    return EncodePngBgrx(pixels.data(), width, height, width);
  }
  // The name GUID as the maker's firmware makes it, computed here with OpenSSL.
  static EFI_GUID NameGuid(const std::string &name) {
    std::vector<uint8_t> input(reinterpret_cast<const uint8_t *>(&kOrvelNameGuidNamespace),
                               reinterpret_cast<const uint8_t *>(&kOrvelNameGuidNamespace) + 16);
    input.insert(input.end(), name.begin(), name.end());
    uint8_t digest[20];
    SHA1(input.data(), input.size(), digest);
    // Sets version 5 and the RFC 4122 variant: a byte 6 of 0xAB becomes 0x5B, a byte 8 of 0xFF
    // becomes 0xBF. The last four of the digest's 20 bytes are dropped.
    digest[6] = (digest[6] & 0x0F) | 0x50;
    digest[8] = (digest[8] & 0x3F) | 0x80;
    EFI_GUID guid;
    memcpy(&guid, digest, 16);
    return guid;
  }
  static std::vector<uint8_t> GuidListEntry(const EFI_GUID &guid, const std::u16string &name) {
    std::vector<uint8_t> entry(kGuidListEntrySize, 0);
    memcpy(entry.data(), &guid, 16);
    // Units go in low byte first, so u'A' is stored as 41 00. A name longer than
    // kGuidListNameUnits is cut; after a shorter one the field stays zero.
    for (size_t i = 0; i < name.size() && i < kGuidListNameUnits; i++) {
      entry[16 + 2 * i] = static_cast<uint8_t>(name[i]);
      entry[17 + 2 * i] = static_cast<uint8_t>(name[i] >> 8);
    }
    return entry;
  }
  static simfw::FirmwareFile RawFile(const EFI_GUID &guid, const std::vector<uint8_t> &bytes) {
    simfw::FirmwareFile file;
    file.name = guid;
    file.bytes = bytes;
    file.type = EFI_FV_FILETYPE_FREEFORM;
    return file;
  }
  static void InstallPictures(const std::vector<simfw::FirmwareFile> &files) {
    static const EFI_GUID kVolume = {0x5A1E0F7E, 0x0B1D, 0x4C2A, {0x9E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
    ASSERT_NE(simfw::InstallFirmwareVolume(kVolume, files), nullptr);
  }

  // Places a file below the boot volume's root.
  void Place(const std::string &relative, const std::vector<uint8_t> &bytes) {
    std::filesystem::path path = std::filesystem::path(dir_) / relative;
    std::filesystem::create_directories(path.parent_path());
    // Opening truncates, so placing a name again replaces the earlier file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }
  void PlaceArchive(const std::string &name, const std::vector<ArchiveFixtureEntry> &entries) {
    Place("usr/standalone/i386/EfiLoginUI/" + name, BuildArchive(entries));
  }

  std::string dir_;
  std::unique_ptr<HostDirectoryVolume> volume_;
  EFI_FILE_PROTOCOL *root_ = nullptr;
};
