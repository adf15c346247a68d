// The key store for the kernel: record sizes and layout, publishing the unlocked user, the wipe that follows,
// and what a boot that unlocked leaves in simfw's memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "diag/boot_notes.h"
#include "handoff/device_tree.h"
#include "lib/firmware_services.h"
#include "lib/kernel_memory.h"
#include "unit/unlock/unlock_fixture.h"
#include "unlock/key_store.h"
#include "unlock/volume_key.h"

using namespace unlock_fixture;

namespace {

const char kUser[] = "01234567-89AB-CDEF-0123-456789ABCDEF";
const char kKek[] = "FEDCBA98-7654-3210-FEDC-BA9876543210";
const char kVolume[] = "0A0B0C0D-1111-2222-3333-444455556666";

// Reads a field in the machine's own byte order. Copying the bytes avoids any demand on the
// pointer's alignment.
uint32_t Get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

class KeyStore : public EncryptedDiskTest {
 protected:
  void SetUp() override {
    EncryptedDiskTest::SetUp();
    ResetKernelMemory();
    // The kernel's image comes first; the key store follows it in the kernel region.
    UINT64 size = EFI_PAGE_SIZE, address = 0x2000000;
    ASSERT_NE(AllocateKernelMemory(&size, &address), 0u);
    ASSERT_EQ(DTInit(), EFI_SUCCESS);
    // The second argument creates the node if it is absent. The unlocked user is published as a
    // property of /chosen, so the node must exist before BuildKeyStoreData runs.
    ASSERT_NE(DTLookup("/chosen", true), nullptr);
  }
  void TearDown() override {
    DTFree();
    ResetKernelMemory();
    EncryptedDiskTest::TearDown();
  }
  // Sets up users and volume keys straight from a document, with no disk involved. The text is
  // held in text_, so the buffer given to the parser stays valid after this returns.
  void Configure(const std::string &users, const std::string &volume_keys) {
    text_ = Document(users, volume_keys);
    PlistNode *root = nullptr;
    ASSERT_EQ(ParsePlist(text_.data(), text_.size(), &root), EFI_SUCCESS);
    ASSERT_EQ(BuildKorvaneUsers(root, nullptr, &gKorvaneConfig), EFI_SUCCESS);
    gBoot.BootFlags |= kBootKorvaneConfigLoaded;
  }
  std::string text_;
  // The KEK's 16 bytes decide the size of its record, 48 + 16 = 64. The volume key is never
  // expected in the key store.
  const Bytes kek_ = Pattern(16, 0x4E), volume_key_ = Pattern(32, 0x5F);
};

TEST_F(KeyStore, PassphraseAndKekRecordsAfterAnUnlock) {
  Configure(PassphraseUser(kCryptoUserOS, kUser, {.passphrase = "8 bytes!", .kek = kek_}, kKek),
            VolumeKeyEntry(kek_, volume_key_, kKek, kVolume));
  // The order matters: verifying the passphrase puts the passphrase and the KEK into the result,
  // and unwrapping the volume keys needs that KEK.
  ASSERT_TRUE(VerifyPassphraseFunction(nullptr, gKorvaneConfig.PanelUsers[0], u"8 bytes!", &gUnlock.Result));
  ASSERT_TRUE(UnwrapVolumeKeys(&gUnlock.Result));

  UINT32 size = 0;
  // Without a place for the data this only reports the size and, because of the last argument,
  // publishes the user. The secrets survive it, as the second call still delivers them.
  ASSERT_EQ(BuildKeyStoreData(nullptr, &size, true), EFI_SUCCESS);
  EXPECT_EQ(size, 56u + 64u);  // 48 + 8 and 48 + 16
  DTProperty *ident = DTFindProperty(DTLookup("/chosen", false), "efilogin-unlock-ident");
  ASSERT_NE(ident, nullptr);
  // The length counts the closing zero: 36 characters and one more, 37.
  EXPECT_EQ(ident->Length, sizeof(kUser));
  EXPECT_STREQ(static_cast<const char *>(ident->Value), kUser);

  void *blob = nullptr;
  size = 0;
  // This call writes the records into kernel memory and wipes the sources, so it can be made only
  // once per unlock.
  ASSERT_EQ(BuildKeyStoreData(&blob, &size, false), EFI_SUCCESS);
  ASSERT_NE(blob, nullptr);
  const uint8_t *b = static_cast<const uint8_t *>(blob);
  UINT8 uuid[16];
  // Passphrase record: next at 56, type 2, subtype 0, the user's UUID, 16 zeros, 8 bytes.
  EXPECT_EQ(Get32(b), 56u);
  EXPECT_EQ(Get32(b + 4), 2u);
  EXPECT_EQ(Get32(b + 8), 0u);
  ASSERT_TRUE(ParseUuidText(kUser, uuid));
  EXPECT_EQ(memcmp(b + 12, uuid, 16), 0);
  EXPECT_EQ(Bytes(b + 28, b + 44), Bytes(16, 0));
  // The length field holds the secret's true length; only the record size is rounded up to 8.
  // Eight bytes need no padding.
  EXPECT_EQ(Get32(b + 44), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 48), 8), "8 bytes!");
  // KEK record, the last: next 0, type 1, subtype 2, the KEK's UUID, 16 bytes.
  const uint8_t *k = b + 56;
  EXPECT_EQ(Get32(k), 0u);
  EXPECT_EQ(Get32(k + 4), 1u);
  EXPECT_EQ(Get32(k + 8), 2u);
  ASSERT_TRUE(ParseUuidText(kKek, uuid));
  EXPECT_EQ(memcmp(k + 12, uuid, 16), 0);
  EXPECT_EQ(Get32(k + 44), 16u);
  EXPECT_EQ(Bytes(k + 48, k + 64), kek_);

  // Written once: the secrets are gone, so a second call has nothing to hand over.
  EXPECT_EQ(gUnlock.Result.Passphrase, nullptr);
  EXPECT_TRUE(AllZeroRecord(gUnlock.Result.Kek));
  // The unwrapped volume keys go as well, although they were not handed over, so anything that
  // needs them has to look them up before this point.
  EXPECT_EQ(gUnlock.VolumeKeyCount, 0u);
  // An arbitrary value that must come back unchanged: with nothing to hand over the call succeeds
  // and leaves the size alone.
  UINT32 again = 12345;
  EXPECT_EQ(BuildKeyStoreData(nullptr, &again, false), EFI_SUCCESS);
  EXPECT_EQ(again, 12345u);
}

TEST_F(KeyStore, OnlyAPayloadKeyWithoutConfiguration) {
  // This points at the shared record rather than a copy, which is why the wipe can be checked
  // through it further down.
  BootNoteKeys *restart = AuthenticatedRestartKeys();
  restart->KernelKey.Length = 20;
  memset(restart->KernelKey.Bytes, 0x6B, 20);
  void *blob = nullptr;
  UINT32 size = 0;
  ASSERT_EQ(BuildKeyStoreData(&blob, &size, true), EFI_SUCCESS);
  EXPECT_EQ(size, 72u);  // 48 + 20, rounded up to 8
  const uint8_t *b = static_cast<const uint8_t *>(blob);
  // The only record is also the last, so its next offset is 0.
  EXPECT_EQ(Get32(b), 0u);
  EXPECT_EQ(Get32(b + 4), 4u);
  EXPECT_EQ(Get32(b + 8), 2u);
  EXPECT_EQ(Get32(b + 44), 20u);
  EXPECT_EQ(Bytes(b + 48, b + 68), Bytes(20, 0x6B));
  EXPECT_TRUE(AllZeroRecord(restart->KernelKey));
  // No configuration was loaded and no user unlocked, so there is no one to publish.
  EXPECT_EQ(DTFindProperty(DTLookup("/chosen", false), "efilogin-unlock-ident"), nullptr);
}

TEST_F(KeyStore, NothingToHandOverAndPublishingWithoutChosen) {
  UINT32 size = 7;
  EXPECT_EQ(BuildKeyStoreData(nullptr, &size, true), EFI_SUCCESS);
  EXPECT_EQ(size, 7u);
  // The size pointer is required, even when there is nothing to hand over.
  EXPECT_EQ(BuildKeyStoreData(nullptr, nullptr, false), EFI_INVALID_PARAMETER);
  gBoot.BootFlags |= kBootKorvaneConfigLoaded;
  gUnlock.Result.UserIdent = kUser;
  // Removes /chosen while a user is waiting to be published. The missing node costs only a
  // warning, and the call still succeeds.
  DTFree();
  EXPECT_EQ(BuildKeyStoreData(nullptr, &size, true), EFI_SUCCESS);
  EXPECT_NE(simfw::ConsoleText().find("WARNING: couldn't find /chosen node -> not publishing EFI Login user\r\n"),
            std::string::npos);
  // Puts a tree back for TearDown, which frees it again.
  ASSERT_EQ(DTInit(), EFI_SUCCESS);
  ASSERT_NE(DTLookup("/chosen", true), nullptr);
}

// Every place the loader's memory can be: the arena's pages and the pool blocks still held.
size_t CountOutside(const Bytes &secret, const uint8_t *keep, size_t keep_size) {
  size_t found = 0;
  auto scan = [&](const uint8_t *base, size_t length) {
    const uint8_t *end = base + length;
    // Stops once fewer bytes are left than the secret has. The search resumes one byte after each
    // hit, so overlapping copies count too.
    for (const uint8_t *p = base; p + secret.size() <= end;) {
      const void *hit = memmem(p, end - p, secret.data(), secret.size());
      if (!hit) break;
      const uint8_t *h = static_cast<const uint8_t *>(hit);
      // Hits that start inside the kept range are the kernel's own copy and are not counted. A
      // null keep allows no copy anywhere.
      if (!(keep && h >= keep && h < keep + keep_size)) found++;
      p = h + 1;
    }
  };
  for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap()) {
    // Free pages and ranges outside the simulated arena are skipped, so the count speaks for
    // allocated pages only.
    if (d.Type == EfiConventionalMemory || !simfw::InArena(d.PhysicalStart, d.NumberOfPages * EFI_PAGE_SIZE)) continue;
    scan(reinterpret_cast<const uint8_t *>(d.PhysicalStart), d.NumberOfPages * EFI_PAGE_SIZE);
  }
  for (const simfw::PoolBlock &block : simfw::OutstandingPool()) scan(static_cast<const uint8_t *>(block.address), block.size);
  return found;
}

class KeyStoreScan : public KeyStore {
 protected:
  void UnlockAndScan(bool restart);
};

void KeyStoreScan::UnlockAndScan(bool restart) {
  const std::string passphrase = "correct horse battery";
  const Bytes salt = Pattern(16, 0x21);
  const Bytes derived = Pbkdf2(passphrase, salt, 1000);
  {
    BuildDisk(Header({}), {});
    WriteConfiguration(Document(PassphraseUser(kCryptoUserOS, kUser, {.passphrase = passphrase, .kek = kek_, .salt = salt}, kKek),
                                VolumeKeyEntry(kek_, volume_key_, kKek, kVolume)));
    ASSERT_EQ(LoadKorvaneConfiguration(nullptr, gBoot.RootDirectory, false), EFI_SUCCESS);
    gBoot.BootFlags |= kBootKorvaneConfigLoaded;
    if (restart) {
      BootNoteKeys *keys = AuthenticatedRestartKeys();
      keys->Kek.Length = 16;
      memcpy(keys->Kek.Bytes, kek_.data(), 16);
      bool show = false;
      ASSERT_EQ(UnlockKorvaneVolumeKey(gFirmware.ImageHandle, gFirmware.SystemTable, &show), EFI_SUCCESS);
    } else {
      std::u16string typed(passphrase.begin(), passphrase.end());
      EXPECT_FALSE(VerifyPassphraseFunction(nullptr, gKorvaneConfig.PanelUsers[0], u"wrong guess", &gUnlock.Result));
      ASSERT_TRUE(VerifyPassphraseFunction(nullptr, gKorvaneConfig.PanelUsers[0], typed.c_str(), &gUnlock.Result));
      ASSERT_TRUE(UnwrapVolumeKeys(&gUnlock.Result));
    }
    ASSERT_EQ(gUnlock.VolumeKeyCount, 1u);
    UINT8 uuid[16], key[32];
    ParseUuidText(kVolume, uuid);
    ASSERT_EQ(LookupKorvaneVolumeKey(uuid, key, sizeof(key)), EFI_SUCCESS);
    memset(key, 0, sizeof(key));

    void *blob = nullptr;
    UINT32 size = 0;
    ASSERT_EQ(BuildKeyStoreData(&blob, &size, true), EFI_SUCCESS);
    const uint8_t *kept = static_cast<const uint8_t *>(blob);
    EXPECT_EQ(CountOutside(Bytes(passphrase.begin(), passphrase.end()), kept, size), 0u);
    const std::string wrong = "wrong guess";
    EXPECT_EQ(CountOutside(Bytes(wrong.begin(), wrong.end()), nullptr, 0), 0u);
    EXPECT_EQ(CountOutside(derived, nullptr, 0), 0u);
    EXPECT_EQ(CountOutside(kek_, kept, size), 0u);
    EXPECT_EQ(CountOutside(volume_key_, nullptr, 0), 0u);
    // The kernel's copy is there.
    EXPECT_NE(memmem(kept, size, kek_.data(), kek_.size()), nullptr);
    EXPECT_TRUE(AllZeroRecord(AuthenticatedRestartKeys()->Kek));
  }
}

TEST_F(KeyStoreScan, NoSecretOutsideTheKeyStoreAfterAnAuthenticatedRestart) { UnlockAndScan(true); }
TEST_F(KeyStoreScan, NoSecretOutsideTheKeyStoreAfterAPassphraseUnlock) { UnlockAndScan(false); }

}  // namespace
