// Key unwrapping on simfw against keys wrapped and derived by OpenSSL: the passphrase check, the wrapped-key
// structures' limits, the volume keys of the unlocked KEK, the lookup, and the three ways the phase unlocks.
#include <gtest/gtest.h>

#include <string>

#include "common/console_control.h"
#include "diag/boot_notes.h"
#include "lib/firmware_services.h"
#include "graphics/console_mode.h"
#include "platform/event_protocol.h"
#include "sim/event_protocol.h"
#include "sim/frame_buffer.h"
#include "sim/image_conversion_protocol.h"
#include "sim/smc_io_protocol.h"
#include "ui/drawing/screen.h"
#include "ui/events/event_service.h"
#include "ui/events/run_loop.h"
#include "ui/resources/archive_images.h"
#include "unit/loginwindow/login_archives.h"
#include "unit/ui/free_watch.h"
#include "unit/unlock/unlock_fixture.h"
#include "unlock/key_store.h"
#include "unlock/recovery_boot.h"
#include "unlock/volume_key.h"
#include "unlock/wrapped_key.h"

using namespace unlock_fixture;

namespace {

using Bytes = unlock_fixture::Bytes;  // the archive writer has a Bytes of its own

const char kKekA[] = "AAAAAAAA-0000-0000-0000-000000000001";
const char kKekB[] = "BBBBBBBB-0000-0000-0000-000000000002";
// LookupKorvaneVolumeKey takes the volume idents as 16 binary bytes, so these have to be valid
// UUID text. The two differ in their first byte alone, 0A against 1A.
const char kVolume1[] = "0A0B0C0D-1111-2222-3333-444455556666";
const char kVolume2[] = "1A0B0C0D-1111-2222-3333-444455556666";

bool Unwrap(const Bytes &passphrase_struct, const std::string &passphrase, UnlockKeyRecord *kek) {
  return UnwrapPassphraseKek(reinterpret_cast<const UINT8 *>(passphrase.data()), passphrase.size(),
                             passphrase_struct.data(), passphrase_struct.size(), kek);
}

TEST(WrappedKey, PassphraseStructUnwrapsTheKekOnlyForItsPassphrase) {
  const Bytes kek = Pattern(16, 1);
  Bytes s = PassphraseStruct({.passphrase = "secret", .kek = kek});
  UnlockKeyRecord out = {};
  ASSERT_TRUE(Unwrap(s, "secret", &out));
  EXPECT_EQ(Bytes(out.Bytes, out.Bytes + out.Length), kek);
  // Differs in the case of one letter. `out` still holds the KEK from the success above, so the
  // next check shows that a failed unwrap clears the record and does not leave the old key in it.
  EXPECT_FALSE(Unwrap(s, "Secret", &out));
  EXPECT_TRUE(AllZeroRecord(out));
}

TEST(WrappedKey, PassphraseStructFieldsBeyondTheirLimitsAreRefused) {
  const Bytes kek = Pattern(16, 1);
  const Bytes good = PassphraseStruct({.passphrase = "pw", .kek = kek});
  // Each row spoils one field of a good structure. The length 48 fits the wrapped-KEK field,
  // unlike 137, but would stand for a 40-byte key, so it is the unwrap and not the field limit
  // that refuses it.
  struct Row {
    const char *what;
    size_t offset;  // SIZE_MAX: cut the structure instead
    uint32_t value;
  } rows[] = {
      {"one byte short of its layout", SIZE_MAX, 0},
      {"salt longer than its field", kPassphraseSaltLengthOffset, 17},
      {"derived key of 32 bytes", kPassphraseDerivedLengthOffset, 32},
      {"wrapped KEK longer than its field", kPassphraseWrappedLengthOffset, 137},
      {"wrapped KEK of a length the unwrap refuses", kPassphraseWrappedLengthOffset, 48},
      {"a PRF other than HMAC-SHA-256", kPassphrasePrfOffset, 1},
  };
  for (const Row &row : rows) {
    Bytes s = good;
    if (row.offset == SIZE_MAX) s.resize(kPassphraseWrappedKekSize - 1);
    else Put32(&s, row.offset, row.value);
    UnlockKeyRecord out = {};
    EXPECT_FALSE(Unwrap(s, "pw", &out)) << row.what;
  }
  UnlockKeyRecord out = {};
  // The untouched structure still opens with the same passphrase, so the refusals above are due to
  // the changed fields.
  EXPECT_TRUE(Unwrap(good, "pw", &out));
}

TEST(WrappedKey, KeyedStructChecksAndDigestCounts) {
  const Bytes kek = Pattern(16, 2), volume_key = Pattern(32, 3);
  UnlockKeyRecord key = {16, {}};
  memcpy(key.Bytes, kek.data(), 16);
  // A count of 0 is treated like 1, a single digest, while 3 means the digest is taken again
  // twice. The 0 case patches the stored count alone and leaves the expected digest as it was
  // made.
  for (uint32_t count : {0u, 1u, 3u}) {
    Bytes s = KeyedStruct(kek, volume_key, 0xCAFE, count);
    if (count == 0) {
      // Made for one digest, then marked 0: the same single digest must match.
      s = KeyedStruct(kek, volume_key, 0xCAFE, 1);
      Put32(&s, kKeyWrappedCheckOffset + kKeyCheckDigestCountOffset, 0);
    }
    UnlockKeyRecord out = {};
    UINT32 tag = 0;
    ASSERT_TRUE(UnwrapKeyedStruct(&key, s.data(), s.size(), &tag, &out)) << "count " << count;
    EXPECT_EQ(tag, 0xCAFEu);
    EXPECT_EQ(Bytes(out.Bytes, out.Bytes + out.Length), volume_key);
  }
  Bytes s = KeyedStruct(kek, volume_key);
  s[kKeyWrappedCheckOffset + kKeyCheckExpectedOffset] ^= 1;  // unwraps, but fails its check
  UnlockKeyRecord out = {};
  UINT32 tag = 0;
  // The unwrap has already produced the right key when the digest comparison fails, so the cleared
  // record below shows that an unverified key is not handed out.
  EXPECT_FALSE(UnwrapKeyedStruct(&key, s.data(), s.size(), &tag, &out));
  EXPECT_TRUE(AllZeroRecord(out));
  s = KeyedStruct(kek, volume_key);
  EXPECT_FALSE(UnwrapKeyedStruct(&key, s.data(), kKeyWrappedStructSize - 1, &tag, &out));
  Put32(&s, kKeyWrappedLengthOffset, 137);
  EXPECT_FALSE(UnwrapKeyedStruct(&key, s.data(), s.size(), &tag, &out));
}

class VolumeKeys : public EncryptedDiskTest {
 protected:
  // The two volume keys differ in length, 32 and 16 bytes, so that lookups meet both a key longer
  // than the default 16-byte window and one that fills it exactly.
  const Bytes kek_a_ = Pattern(16, 0x0A), kek_b_ = Pattern(16, 0x0B);
  const Bytes volume_1_ = Pattern(32, 0x31), volume_2_ = Pattern(16, 0x32);

  void Configure(const std::string &users, const std::string &volume_keys) {
    text_ = Document(users, volume_keys);
    PlistNode *root = nullptr;
    ASSERT_EQ(ParsePlist(text_.data(), text_.size(), &root), EFI_SUCCESS);
    ASSERT_EQ(BuildKorvaneUsers(root, nullptr, &gKorvaneConfig), EFI_SUCCESS);
    // The users are built straight from text, without LoadKorvaneConfiguration, so the flag for a
    // loaded configuration is set by hand.
    gBoot.BootFlags |= kBootKorvaneConfigLoaded;
  }
  CryptoUser *Panel(size_t i) { return gKorvaneConfig.PanelUsers[i]; }
  // Leaves its result in gUnlock.Result, where UnwrapVolumeKeys finds the KEK and its ident. A
  // test therefore calls this first and passes that same result on.
  bool Verify(CryptoUser *user, const std::u16string &passphrase) {
    return VerifyPassphraseFunction(nullptr, user, passphrase.c_str(), &gUnlock.Result);
  }
  Bytes Lookup(const char *ident, size_t capacity = 16) {
    UINT8 uuid[16];
    EXPECT_TRUE(ParseUuidText(ident, uuid));
    // The 0xEE filling shows which bytes the lookup wrote. A failed lookup returns an empty
    // vector, which cannot be mistaken for a key.
    Bytes out(capacity, 0xEE);
    EFI_STATUS status = LookupKorvaneVolumeKey(uuid, out.data(), capacity);
    return status == EFI_SUCCESS ? out : Bytes();
  }
  std::string text_;
};

TEST_F(VolumeKeys, ThePassphraseUnlocksItsUserAndTheVolumeKeysOfItsKek) {
  Configure(PassphraseUser(kCryptoUserOS, "U1", {.passphrase = "one", .kek = kek_a_}, kKekA),
            VolumeKeyEntry(kek_a_, volume_1_, kKekA, kVolume1));
  EXPECT_FALSE(Verify(Panel(0), u"two"));
  EXPECT_EQ(gUnlock.Result.Passphrase, nullptr);
  ASSERT_TRUE(Verify(Panel(0), u"one"));
  EXPECT_STREQ(gUnlock.Result.UserIdent, "U1");
  EXPECT_STREQ(gUnlock.Result.KekIdent, kKekA);
  // The passphrase goes in as UTF-16 and is kept as 8-bit text.
  EXPECT_STREQ(gUnlock.Result.Passphrase, "one");
  EXPECT_EQ(Bytes(gUnlock.Result.Kek.Bytes, gUnlock.Result.Kek.Bytes + gUnlock.Result.Kek.Length), kek_a_);
  ASSERT_TRUE(UnwrapVolumeKeys(&gUnlock.Result));
  // A 32-byte key through a 16-byte window: its first 16 bytes.
  EXPECT_EQ(Lookup(kVolume1), Bytes(volume_1_.begin(), volume_1_.begin() + 16));
  // The window is larger than the key: 32 key bytes come first and the last 8 keep their 0xEE.
  EXPECT_EQ(Lookup(kVolume1, 40), [&] { Bytes b = volume_1_; b.resize(40, 0xEE); return b; }());
  EXPECT_TRUE(Lookup(kVolume2).empty());
}

TEST_F(VolumeKeys, WrapVersionTwoNeverUnlocks) {
  // Passphrase, KEK and wrapped keys are all right, so the version number alone is what stops the
  // user here and the volume-key entry further down.
  Configure(PassphraseUser(kCryptoUserOS, "U1", {.passphrase = "one", .kek = kek_a_}, kKekA, 2),
            VolumeKeyEntry(kek_a_, volume_1_, kKekA, kVolume1, 2));
  EXPECT_FALSE(Verify(Panel(0), u"one"));
  // Even with the KEK known, a volume-key entry of version 2 is skipped.
  gUnlock.Result.Kek.Length = 16;
  memcpy(gUnlock.Result.Kek.Bytes, kek_a_.data(), 16);
  EXPECT_FALSE(UnwrapVolumeKeys(&gUnlock.Result));
}

TEST_F(VolumeKeys, VolumeKeysOfAnotherKekAreNotTried) {
  // The second entry would unwrap under KEK A, but it names KEK B.
  Configure(PassphraseUser(kCryptoUserOS, "U1", {.passphrase = "one", .kek = kek_a_}, kKekA),
            VolumeKeyEntry(kek_a_, volume_1_, kKekA, kVolume1) + VolumeKeyEntry(kek_a_, volume_2_, kKekB, kVolume2));
  ASSERT_TRUE(Verify(Panel(0), u"one"));
  ASSERT_TRUE(UnwrapVolumeKeys(&gUnlock.Result));
  // Both entries are wrapped under KEK A, so trying each of them would give 2. The count of 1
  // shows that the ident decides before any unwrapping.
  EXPECT_EQ(gUnlock.VolumeKeyCount, 1u);
  EXPECT_TRUE(Lookup(kVolume2).empty());
}

TEST_F(VolumeKeys, TwoUsersSharingAKekUnlockTheSameVolumeKeysOnce) {
  // U1 and U2 wrap the same KEK under different passphrases and salts, so their derived keys
  // differ but lead to the same volume key. U3 has a KEK of its own, whose volume key must stay
  // closed to them.
  Configure(PassphraseUser(kCryptoUserOS, "U1", {.passphrase = "one", .kek = kek_a_}, kKekA) +
                PassphraseUser(kCryptoUserOS, "U2", {.passphrase = "two", .kek = kek_a_, .salt = Pattern(16, 9)}, kKekA) +
                PassphraseUser(kCryptoUserOS, "U3", {.passphrase = "three", .kek = kek_b_}, kKekB),
            VolumeKeyEntry(kek_a_, volume_1_, kKekA, kVolume1) + VolumeKeyEntry(kek_b_, volume_2_, kKekB, kVolume2));
  for (size_t user : {0, 1}) {
    std::u16string passphrase = user == 0 ? u"one" : u"two";
    ASSERT_TRUE(Verify(Panel(user), passphrase));
    ASSERT_TRUE(UnwrapVolumeKeys(&gUnlock.Result));
    EXPECT_EQ(gUnlock.VolumeKeyCount, 1u);
    EXPECT_FALSE(Lookup(kVolume1).empty());
    // Drops the keys of the first user, so the count of 1 in the second round comes from the
    // second user's own unlock.
    ResetUnlockState();
  }
  EXPECT_FALSE(Verify(Panel(2), u"one"));
}

TEST_F(VolumeKeys, LookupWithoutUnwrappedKeys) {
  UINT8 uuid[16] = {}, key[16];
  EXPECT_EQ(LookupKorvaneVolumeKey(uuid, key, sizeof(key)), EFI_NO_MAPPING);
  // The null ident is refused as an argument even though there are no keys to search.
  EXPECT_EQ(LookupKorvaneVolumeKey(nullptr, key, sizeof(key)), EFI_INVALID_PARAMETER);
}

// The phase itself, on a configuration loaded from the disk.
class UnlockPhase : public VolumeKeys {
 protected:
  EFI_STATUS Unlock(bool *show) { return UnlockKorvaneVolumeKey(gFirmware.ImageHandle, gFirmware.SystemTable, show); }
};

TEST_F(UnlockPhase, TheExternalKeyUnlocksWithoutTouchingTheGraphicsFlag) {
  // The fixed key that opens an external key user whose revert version is 1. Here it wraps KEK B,
  // so no passphrase is involved.
  Bytes revert(kRevertKeyEncryptingKey, kRevertKeyEncryptingKey + 16);
  std::string external = User(kCryptoUserExternalKey, "ext",
                              Key("ExternalKeyProps") + Dict(Key("revert-user-version") + Int(1)) +
                                  Key("KeyWrappedKEKStruct") + Data(KeyedStruct(revert, kek_b_)) + Key("WrapVersion") +
                                  Int(1) + Key("KeyEncryptingKeyIdent") + Str(kKekB));
  Configure(User(kCryptoUserDisk, "disk") + external,
            VolumeKeyEntry(kek_a_, volume_2_, kKekA, kVolume1) + VolumeKeyEntry(kek_b_, volume_2_, kKekB, kVolume2));
  bool show = true;
  ASSERT_EQ(Unlock(&show), EFI_SUCCESS);
  EXPECT_TRUE(show);
  EXPECT_STREQ(gUnlock.Result.KekIdent, kKekB);
  // KEK B opens its own entry, whose 16-byte key fills the window. The entry for kVolume1 is
  // wrapped under KEK A, which nobody unlocked, so the lookup after this one finds nothing.
  EXPECT_EQ(Lookup(kVolume2), volume_2_);
  EXPECT_TRUE(Lookup(kVolume1).empty());
}

TEST_F(UnlockPhase, AnExternalKeyOfAnotherRevertVersionFallsThroughToTheLogin) {
  Bytes revert(kRevertKeyEncryptingKey, kRevertKeyEncryptingKey + 16);
  std::string external = User(kCryptoUserExternalKey, "ext",
                              Key("ExternalKeyProps") + Dict(Key("revert-user-version") + Int(2)) +
                                  Key("KeyWrappedKEKStruct") + Data(KeyedStruct(revert, kek_b_)) + Key("WrapVersion") +
                                  Int(1) + Key("KeyEncryptingKeyIdent") + Str(kKekB));
  Configure(PassphraseUser(kCryptoUserOS, "U1", {.passphrase = "one", .kek = kek_a_}, kKekA) + external,
            VolumeKeyEntry(kek_a_, volume_1_, kKekA, kVolume1) + VolumeKeyEntry(kek_b_, volume_2_, kKekB, kVolume2));
  // No login window's archives here: the console asks, and the user's passphrase unlocks its own KEK only.
  simfw::ScriptText(u"two\rone\r", simfw::NowUs() + 1000, 1000);
  bool show = false;
  ASSERT_EQ(Unlock(&show), EFI_SUCCESS);
  EXPECT_TRUE(show) << "after a console unlock the boot shows its logo";
  EXPECT_STREQ(gUnlock.Result.KekIdent, kKekA);
  EXPECT_EQ(Lookup(kVolume1), Bytes(volume_1_.begin(), volume_1_.begin() + 16));
  EXPECT_TRUE(Lookup(kVolume2).empty());
  std::string console = simfw::ConsoleText();
  EXPECT_NE(console.find("Wrong password. Try again."), std::string::npos);
  EXPECT_EQ(console.find("No login window"), std::string::npos);
}

TEST_F(UnlockPhase, AnAuthenticatedRestartUnlocksWithoutAWindow) {
  Configure(PassphraseUser(kCryptoUserOS, "U1", {.passphrase = "one", .kek = kek_a_}, kKekA),
            VolumeKeyEntry(kek_a_, volume_1_, kKekA, kVolume1));
  // Stands in for the keys an authenticated restart leaves behind: the KEK is placed there
  // directly and no passphrase is typed. `show` starts as false, so the true below is set by the
  // phase.
  BootNoteKeys *restart = AuthenticatedRestartKeys();
  restart->Kek.Length = 16;
  memcpy(restart->Kek.Bytes, kek_a_.data(), 16);
  bool show = false;
  ASSERT_EQ(Unlock(&show), EFI_SUCCESS);
  EXPECT_TRUE(show);
  // Just the KEK was handed over, so its ident has to come from the description, through the entry
  // that this KEK opens.
  EXPECT_STREQ(gUnlock.Result.KekIdent, kKekA);
  EXPECT_FALSE(Lookup(kVolume1).empty());
  EXPECT_TRUE(AllZeroRecord(restart->Kek));  // moved, not copied
  EXPECT_EQ(simfw::ConsoleText().find("No login window"), std::string::npos);
}

TEST_F(UnlockPhase, WithoutALoginWindowThePhaseGoesOnLockedAndSaysSo) {
  // A master user alone gives the window no tile to show.
  Configure(PassphraseUser(kCryptoUserMaster, "M1", {.passphrase = "one", .kek = kek_a_}, kKekA),
            VolumeKeyEntry(kek_a_, volume_1_, kKekA, kVolume1));
  BootNoteKeys *restart = AuthenticatedRestartKeys();
  restart->Kek.Length = 16;  // a payload KEK that opens nothing
  memcpy(restart->Kek.Bytes, kek_b_.data(), 16);
  bool show = true;
  // Staying locked is not an error for the caller: the status is success, and the key count of 0
  // and `show` turned to false tell that nothing was unlocked.
  ASSERT_EQ(Unlock(&show), EFI_SUCCESS);
  EXPECT_FALSE(show);
  EXPECT_EQ(gUnlock.VolumeKeyCount, 0u);
  EXPECT_NE(simfw::ConsoleText().find("No login window to show; going on without unlocking\r\n"), std::string::npos);
}


// A machine whose booter volume has the login window's archives and whose console has a display: the unlock
// runs the window, and the user types the password at its keyboard.
class UnlockAtTheWindow : public UnlockPhase {
 protected:
  static constexpr int kWidth = 1024, kHeight = 768;
  void SetUp() override {
    UnlockPhase::SetUp();
    std::string error;
    display_ = SimFrameBufferCreate(kWidth, kHeight, &error);
    ASSERT_TRUE(display_) << error;
    EFI_HANDLE console = simfw::ConsoleOutHandle();
    ASSERT_EQ(gFirmware.BootServices->InstallProtocolInterface(&console, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                           EFI_NATIVE_INTERFACE, &display_->Gop.Protocol),
              EFI_SUCCESS);
    LWPixelBufferForgetDecoder();
    ASSERT_EQ(simfw::InstallImageConversion(), EFI_SUCCESS);
    ASSERT_EQ(simfw::InstallFirmwareEventProtocol(kOrvelEventProtocolRevision), EFI_SUCCESS);
    ASSERT_EQ(simfw::InstallSmcIo({{"MSLD", {0}}, {"BATP", {0}}}), EFI_SUCCESS);
    PlaceLoginArchive(tree_, "loginui.efires", LoginArchivePictures());
    PlaceLoginArchive(tree_, "unknown_userUI.efires", {{"avatar.png", SolidPng(40, 40, 0x808080)}});
    // The console is in text mode when the unlock starts.
    EFI_HANDLE control = nullptr;
    ASSERT_EQ(InstallConsoleControl(gFirmware.BootServices, &console_, EfiConsoleControlScreenText, &control), EFI_SUCCESS);
    ASSERT_EQ(InitializeConsole(), EFI_SUCCESS);
    AddVolume();
    ASSERT_EQ(volume_->FileSystem.Protocol.OpenVolume(&volume_->FileSystem.Protocol, &gBoot.RootDirectory), EFI_SUCCESS);
  }
  void TearDown() override {
    RemoveEventService(nullptr);
    RunLoopDiscard();
    DUShutdown();
    LWPixelBufferForgetDecoder();
    UnlockPhase::TearDown();
  }
  static void Type(std::vector<UINT16> usages) {
    simfw::ScheduleAt(simfw::NowNs() + 3'000'000'000ull, [usages] {
      for (UINT16 usage : usages) {
        InputEventKey key = {1, {0, 0}, static_cast<UINT16>(0x7000 + usage), 0};
        simfw::SendFirmwareEvent({{}, kInputEventKeyStroke, reinterpret_cast<UINT64>(&key), 0, 0, 0});
      }
    });
  }
  std::unique_ptr<SimFrameBuffer> display_;
  ConsoleControlState console_ = {};
};

// The UI goes as soon as the window's run returns, before the boot reads the kernel cache: its screen buffer,
// which showed what was typed, is wiped and freed. The display keeps the window's last frame, the progress
// bar, in the graphics mode it was drawn in, and the boot draws no logo over it.
TEST_F(UnlockAtTheWindow, TheUIGoesRightAfterTheWindowAndTheProgressBarStays) {
  Configure(PassphraseUser(kCryptoUserOS, "U1", {.passphrase = "ada", .kek = kek_a_}, kKekA),
            VolumeKeyEntry(kek_a_, volume_1_, kKekA, kVolume1));
  Type({0x04, 0x07, 0x04, 0x28});  // "ada" and Return
  bool show = true;
  FreeWatch watch;
  ASSERT_EQ(Unlock(&show), EFI_SUCCESS);
  EXPECT_EQ(gUnlock.Outcome.Code, kLoginOutcomePasswordAccepted);
  EXPECT_FALSE(Lookup(kVolume1).empty());
  EXPECT_FALSE(show);
  const size_t screenBytes = static_cast<size_t>(kWidth) * kHeight * sizeof(DUPixel);
  for (const simfw::PoolBlock &block : simfw::OutstandingPool())
    EXPECT_LT(block.size, screenBytes) << "a screen-sized buffer outlives the window";
  // Two screen-sized blocks go: the screen's buffer, wiped, and the backdrop, the screen's colour only.
  int wiped = 0, freed = 0;
  for (const auto &[block, size] : watch.sizes)
    if (size == screenBytes) {
      freed++;
      wiped += watch.zeroed[block];
    }
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(wiped, 1);
  // The progress bar (200 x 10, white) is centred at two thirds of the height.
  EXPECT_EQ(SimFrameBufferPixel(*display_, kWidth / 2, kHeight * 2 / 3 + 5) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(console_.Mode, EfiConsoleControlScreenGraphics);
}
}  // namespace
