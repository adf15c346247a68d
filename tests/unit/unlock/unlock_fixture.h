// Encrypted-root fixtures made with OpenSSL: key-check records, wrapped keys, passphrase structures, the
// physical volume's header, and a disk whose first partition is the physical volume and whose second is the
// booter volume the loader runs from.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot_globals.h"
#include "handoff/device_tree.h"
#include "lib/firmware_services.h"
#include "lib/plist.h"
#include "platform/settings.h"
#include "sim/block_device.h"
#include "sim/gpt.h"
#include "sim/host_directory_fs.h"
#include "unit/boot/volume_test_support.h"
#include "unlock/korvane_config.h"
#include "unlock/unlock_state.h"
#include "unlock/volume_key.h"
#include "unlock/wrapped_key.h"

namespace unlock_fixture {

using Bytes = std::vector<uint8_t>;

// Byte i is seed * 7 + 31 * i + i / 4, cut to 8 bits: seed 3 gives 21, 52, 83, 114, 146. Equal
// seeds give equal bytes, which is how a header and a description written apart come to share a
// key.
inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed * 7 + 31 * i + (i >> 2));
  return b;
}
// Looks at the whole object, Length included, so a record whose key bytes are wiped but whose
// length remains does not pass.
inline bool AllZeroRecord(const UnlockKeyRecord &r) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
  for (size_t i = 0; i < sizeof(r); i++)
    if (p[i]) return false;
  return true;
}
// Copies in the host's byte order and at any alignment, with no bounds check: the buffer must
// already reach offset + 4.
inline void Put32(Bytes *b, size_t offset, uint32_t v) { memcpy(b->data() + offset, &v, 4); }
inline void Put16(Bytes *b, size_t offset, uint16_t v) { memcpy(b->data() + offset, &v, 2); }

inline Bytes Sha256(const Bytes &data) {
  Bytes d(32);
  SHA256(data.data(), data.size(), d.data());
  return d;
}

// The 108-byte check: digest of prefix, 0, key, suffix[0..30], re-digested up to `count` times.
inline Bytes KeyCheck(const Bytes &key, uint32_t count = 1, uint8_t seed = 0x40) {
  Bytes record(kKeyCheckRecordSize, 0);
  Bytes prefix = Pattern(32, seed), suffix = Pattern(32, seed + 1);
  Bytes input(prefix);
  input.push_back(0);
  input.insert(input.end(), key.begin(), key.end());
  // Just 31 of the suffix's 32 bytes go into the digest, though all 32 are stored below. For a
  // 16-byte key the input is 32 + 1 + 16 + 31 = 80 bytes.
  input.insert(input.end(), suffix.begin(), suffix.begin() + 31);
  Bytes d = Sha256(input);
  // The first digest is already made, so the loop starts at 2: a count of 0 or 1 adds none, and 3
  // adds two.
  for (uint32_t k = 2; k <= count; k++) d = Sha256(d);
  Put32(&record, kKeyCheckDigestCountOffset, count);
  memcpy(&record[kKeyCheckExpectedOffset], d.data(), 32);
  memcpy(&record[kKeyCheckPrefixOffset], prefix.data(), 32);
  memcpy(&record[kKeyCheckSuffixOffset], suffix.data(), 32);
  return record;
}

// RFC 3394 wrapping under a 128-bit key.
inline Bytes Wrap(const Bytes &kek, const Bytes &key) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // OpenSSL refuses its key-wrap ciphers in the EVP calls unless the context carries this flag.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // The wrap adds one 8-byte integrity block: a 16-byte key gives 24 bytes and a 32-byte key 40.
  Bytes out(key.size() + 8);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, key.data(), static_cast<int>(key.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n);
  return out;
}

inline Bytes Pbkdf2(const std::string &passphrase, const Bytes &salt, uint32_t iterations, size_t length = 16) {
  Bytes out(length);
  PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(), static_cast<int>(salt.size()),
                    static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length), out.data());
  return out;
}

// "KEKWrappedVolumeKeyStruct" / "KeyWrappedKEKStruct".
inline Bytes KeyedStruct(const Bytes &wrapping_key, const Bytes &key, uint32_t tag = 0x1234, uint32_t count = 1) {
  Bytes s(kKeyWrappedStructSize, 0);
  Bytes wrapped = Wrap(wrapping_key, key);
  Put32(&s, kKeyWrappedTagOffset, tag);
  Put32(&s, kKeyWrappedLengthOffset, static_cast<uint32_t>(wrapped.size()));
  memcpy(&s[kKeyWrappedKeyOffset], wrapped.data(), wrapped.size());
  // The check is made over the plain key, not the wrapped bytes, so a reader can verify it only
  // after unwrapping.
  Bytes check = KeyCheck(key, count);
  memcpy(&s[kKeyWrappedCheckOffset], check.data(), check.size());
  return s;
}

struct PassphraseSpec {
  std::string passphrase;
  // Has no default and must be set by the test: the wrap needs a key of at least 16 bytes, in
  // multiples of 8.
  Bytes kek;
  Bytes salt = Pattern(16, 0x21);
  uint32_t iterations = 1000;
  uint32_t check_count = 1;
};
inline Bytes PassphraseStruct(const PassphraseSpec &p) {
  Bytes s(kPassphraseWrappedKekSize, 0);
  Bytes derived = Pbkdf2(p.passphrase, p.salt, p.iterations);
  Bytes wrapped = Wrap(derived, p.kek);
  // Pbkdf2 derives with HMAC-SHA-256, and 3 is the PRF value the unwrap accepts for it; a
  // structure marked 1 is refused. The derived length of 16 below must likewise match Pbkdf2's
  // default.
  Put32(&s, kPassphrasePrfOffset, 3);
  Put32(&s, kPassphraseSaltLengthOffset, static_cast<uint32_t>(p.salt.size()));
  memcpy(&s[kPassphraseSaltOffset], p.salt.data(), p.salt.size());
  Put32(&s, kPassphraseDerivedLengthOffset, 16);
  Put32(&s, kPassphraseWrappedLengthOffset, static_cast<uint32_t>(wrapped.size()));
  memcpy(&s[kPassphraseWrappedOffset], wrapped.data(), wrapped.size());
  Put32(&s, kPassphraseIterationsOffset, p.iterations);
  Bytes check = KeyCheck(p.kek, p.check_count, 0x50);
  memcpy(&s[kPassphraseCheckOffset], check.data(), check.size());
  return s;
}

inline std::string Base64(const Bytes &b) {
  // Four characters for each started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 8 bytes need 12 + 1 = 13. The returned count leaves the NUL out, so the resize drops
  // it.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), b.data(), static_cast<int>(b.size()));
  out.resize(n);
  return out;
}
// These builders join text as it comes and escape nothing. Callers must keep markup characters out
// of strings, and can pass hand-made fragments, such as an empty data element, to Array or Dict.
inline std::string Data(const Bytes &b) { return "<data>" + Base64(b) + "</data>"; }
inline std::string Str(const std::string &s) { return "<string>" + s + "</string>"; }
inline std::string Int(uint64_t v) { return "<integer>" + std::to_string(v) + "</integer>"; }
inline std::string Key(const std::string &k) { return "<key>" + k + "</key>"; }
inline std::string Dict(const std::string &body) { return "<dict>" + body + "</dict>"; }
inline std::string Array(const std::string &body) { return "<array>" + body + "</array>"; }
inline std::string Document(const std::string &users, const std::string &volume_keys) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
         Dict(Key("CryptoUsers") + Array(users) + Key("WrappedVolumeKeys") + Array(volume_keys)) + "</plist>\n";
}

// A user entry; `extra` holds further key/value pairs.
inline std::string User(uint32_t type, const std::string &ident, const std::string &extra = "",
                        const std::string &name = "user") {
  // Graphics and one name are part of each entry made here, so a test that needs a user without
  // them has to build the entry with Dict.
  return Dict(Key("UserType") + Int(type) + Key("UserIdent") + Str(ident) + Key("EFILoginGraphics") +
              Data(Pattern(8, 3)) + Key("UserNamesData") + Array(Data(Bytes(name.begin(), name.end()))) + extra);
}
// The KEK ident is the link to VolumeKeyEntry: a volume key is tried when its entry names the same
// ident as the unlocked KEK. Wrap version 1 is the one that unlocks.
inline std::string PassphraseUser(uint32_t type, const std::string &ident, const PassphraseSpec &p,
                                  const std::string &kek_ident, uint32_t wrap_version = 1) {
  return User(type, ident,
              Key("PassphraseWrappedKEKStruct") + Data(PassphraseStruct(p)) + Key("WrapVersion") + Int(wrap_version) +
                  Key("KeyEncryptingKeyIdent") + Str(kek_ident));
}
inline std::string VolumeKeyEntry(const Bytes &kek, const Bytes &volume_key, const std::string &kek_ident,
                                  const std::string &volume_ident, uint32_t wrap_version = 1) {
  return Dict(Key("KEKWrappedVolumeKeyStruct") + Data(KeyedStruct(kek, volume_key)) + Key("WrapVersion") +
              Int(wrap_version) + Key("KeyEncryptingKeyIdent") + Str(kek_ident) + Key("VolumeKeyIdent") +
              Str(volume_ident));
}

inline uint32_t Crc32c(const uint8_t *data, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; i++) {
    crc ^= data[i];
    // Subtracting the low bit from 0 gives all ones when it is set and zero when it is not, so the
    // reflected polynomial is mixed in without a branch.
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
  }
  // Returned without the usual final inversion, so the value is the complement of the common
  // CRC-32C result.
  return crc;
}

// The defaults describe a valid header, and the default key equals the one WriteConfiguration
// encrypts with. A test that changes one must change the other to get a readable description.
struct HeaderSpec {
  uint16_t checksum_kind = 1;
  bool good_checksum = true;
  uint16_t block_type = 0x10;
  uint16_t signature = 0x564B;
  uint16_t method = 2;
  Bytes key = Pattern(16, 0x77);
};
inline Bytes Header(const HeaderSpec &h) {
  Bytes b = Pattern(kKorvaneHeaderSize, 0x5A);
  Put32(&b, 4, 0xFFFFFFFF);
  Put16(&b, kKorvaneHeaderBlockTypeOffset, h.block_type);
  Put16(&b, kKorvaneHeaderSignatureOffset, h.signature);
  Put16(&b, kKorvaneHeaderChecksumKindOffset, h.checksum_kind);
  Put16(&b, kKorvaneHeaderKeyLengthOffset, static_cast<uint16_t>(h.key.size()));
  Put16(&b, kKorvaneHeaderMethodOffset, h.method);
  memcpy(&b[kKorvaneHeaderKeyOffset], h.key.data(), h.key.size());
  // Must come after the fields are set, since it covers all from byte 8 to the end. The CRC itself
  // and the all-ones seed at byte 4 lie outside it.
  uint32_t crc = Crc32c(&b[8], kKorvaneHeaderSize - 8);
  Put32(&b, 0, h.good_checksum ? crc : crc ^ 1);
  return b;
}

// The description as the file holds it: AES-XTS under the header's key and the fixed tweak key and tweak.
inline Bytes EncryptDescription(const std::string &text, const Bytes &key) {
  // AES-128-XTS takes 32 bytes of key: the first 16 encrypt the data and the last 16 the tweak.
  // The header supplies the first half alone, so `key` has to be 16 bytes long.
  Bytes both(key);
  both.insert(both.end(), kConfigurationTweakKey, kConfigurationTweakKey + 16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // XTS adds no padding, so the file is as long as the text, and the update call delivers it all
  // without a final call. The text needs at least 16 bytes, the smallest input XTS accepts.
  Bytes out(text.size());
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_xts(), nullptr, both.data(), kConfigurationTweak), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const uint8_t *>(text.data()),
                              static_cast<int>(text.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace unlock_fixture

// A disk on SATA port 0: partition 1 (blocks 64..191) is the physical volume, partition 2 (blocks 192..447) the
// booter volume served from the test's tree, which becomes gBoot's boot device and root directory.
class EncryptedDiskTest : public BootVolumeTest {
 protected:
  static constexpr uint64_t kVolumeFirst = 64, kVolumeBlocks = 128, kBooterFirst = 192, kBooterBlocks = 256;

  void SetUp() override {
    BootVolumeTest::SetUp();
    PlistForgetStorage();
    DTForgetStorage();
    // These globals outlive a test. They are overwritten here and not freed, because TearDown has
    // already freed what the test before built.
    gKorvaneConfig = {};
    gUnlock = {};
    ResetUnlockState();
  }
  // The close, the reset and the free run before the base class's TearDown, while what its SetUp
  // made still stands. The root directory is null when a test built no disk or cleared the pointer
  // itself.
  void TearDown() override {
    if (gBoot.RootDirectory) gBoot.RootDirectory->Close(gBoot.RootDirectory);
    gBoot.RootDirectory = nullptr;
    ResetUnlockState();
    FreeKorvaneConfiguration(&gKorvaneConfig);
    BootVolumeTest::TearDown();
    PlistForgetStorage();
    DTForgetStorage();
  }

  SimBlockDevice *AddPartition(std::shared_ptr<SimDiskStorage> storage, const std::vector<uint8_t> &disk_path,
                               uint32_t number, uint64_t first, uint64_t blocks) {
    auto device = SimBlockDeviceCreate(storage, storage->Name + "p" + std::to_string(number), first, blocks, true);
    GptPartitionRecord record = {number, {}, {0x1000 + number, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}}, first,
                                 first + blocks - 1, 0, u""};
    device->DevicePath = GptPartitionDevicePath(disk_path, record);
    EXPECT_EQ(SimBlockDeviceInstall(gFirmware.BootServices, device.get()), EFI_SUCCESS);
    devices_.push_back(std::move(device));
    return devices_.back().get();
  }

  // Builds the disk; headers at the start and end of the physical volume as given (empty: zeros).
  void BuildDisk(const unlock_fixture::Bytes &start_header, const unlock_fixture::Bytes &end_header, uint16_t port = 0) {
    storage_ = SimDiskInMemory((kBooterFirst + kBooterBlocks + 64) * kSimBlockSize, "disk" + std::to_string(port));
    std::vector<uint8_t> disk_path = SimSataDiskDevicePath(port);
    auto disk = SimBlockDeviceCreate(storage_, storage_->Name, 0, 0, false);
    disk->DevicePath = disk_path;
    EXPECT_EQ(SimBlockDeviceInstall(gFirmware.BootServices, disk.get()), EFI_SUCCESS);
    devices_.push_back(std::move(disk));
    SimBlockDevice *volume = AddPartition(storage_, disk_path, 1, kVolumeFirst, kVolumeBlocks);
    if (!start_header.empty()) SimBlockDeviceWriteBytes(*volume, 0, start_header.data(), start_header.size());
    if (!end_header.empty())
      SimBlockDeviceWriteBytes(*volume, kVolumeBlocks * kSimBlockSize - 512, end_header.data(), end_header.size());
    booter_ = AddPartition(storage_, disk_path, 2, kBooterFirst, kBooterBlocks);
    std::string error;
    booter_volume_ = HostDirectoryFsCreate(tree_, booter_->Name, &error);
    ASSERT_TRUE(booter_volume_) << error;
    ASSERT_EQ(HostDirectoryFsInstall(gFirmware.BootServices, booter_volume_.get(), &booter_->Handle), EFI_SUCCESS);
    gBoot.BootDevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(booter_->DevicePath.data());
    EFI_FILE_PROTOCOL *root = nullptr;
    ASSERT_EQ(booter_volume_->FileSystem.Protocol.OpenVolume(&booter_volume_->FileSystem.Protocol, &root), EFI_SUCCESS);
    gBoot.RootDirectory = root;
    gBoot.BootFlags |= kBootEncryptedRoot;
  }

  void WriteConfiguration(const std::string &text, const unlock_fixture::Bytes &key = unlock_fixture::Pattern(16, 0x77)) {
    unlock_fixture::Bytes cipher = unlock_fixture::EncryptDescription(text, key);
    Write("EncryptedRoot.plist.wipekey", std::string(cipher.begin(), cipher.end()));
  }

  std::shared_ptr<SimDiskStorage> storage_;
  std::vector<std::unique_ptr<SimBlockDevice>> devices_;
  SimBlockDevice *booter_ = nullptr;
  std::unique_ptr<HostDirectoryVolume> booter_volume_;
};
