// The encrypted-root configuration on simfw: the physical volume's header at either end, the checksum kinds,
// the decryption, and the users built from the description.
#include <gtest/gtest.h>

#include <string>

#include "unit/unlock/unlock_fixture.h"
#include "unlock/korvane_config.h"

using namespace unlock_fixture;

namespace {

const char kOsA[] = "11111111-2222-3333-4444-555555555555";
const char kOsB[] = "22222222-2222-3333-4444-555555555555";
const char kDisk[] = "33333333-2222-3333-4444-555555555555";

// The smallest description these tests load. The OS user becomes the one panel user and the disk
// user goes to Special.DiskUser. The volume-key entry has an ident but no wrapped key, which is
// enough because loading counts the entries and does not unwrap them.
std::string SimpleDocument() {
  return Document(User(kCryptoUserOS, kOsA) + User(kCryptoUserDisk, kDisk),
                  Dict(Key("KeyEncryptingKeyIdent") + Str("k")));
}

// Each row starts from HeaderSpec defaults that make a valid header, so a refusal comes from the
// field the row names. Header computes the CRC after the fields are set, so the rows with another
// block type or signature carry a right CRC and fail on the field itself.
TEST(KorvaneHeader, ValidityByChecksumKindSignatureAndBlockType) {
  struct Row {
    const char *what;
    HeaderSpec spec;
    bool valid;
  } rows[] = {
      {"kind 0 needs no checksum", {.checksum_kind = 0, .good_checksum = false}, true},
      {"kind 1 with its CRC-32C", {.checksum_kind = 1}, true},
      {"kind 1 with a wrong CRC", {.checksum_kind = 1, .good_checksum = false}, false},
      {"kind 2 even with a right CRC", {.checksum_kind = 2}, false},
      {"another block type", {.block_type = 0x11}, false},
      {"another signature", {.signature = 0x4B56}, false},
  };
  for (const Row &row : rows) {
    Bytes header = Header(row.spec);
    EXPECT_EQ(KorvaneVolumeHeaderValid(header.data()), row.valid) << row.what;
  }
  Bytes header = Header({});
  Put32(&header, 4, 0);  // the seed must be all ones for kind 1; the CRC does not cover it
  EXPECT_FALSE(KorvaneVolumeHeaderValid(header.data()));
}

class KorvaneConfiguration : public EncryptedDiskTest {
 protected:
  EFI_STATUS Load(bool hibernate = false) { return LoadKorvaneConfiguration(nullptr, gBoot.RootDirectory, hibernate); }
};

TEST_F(KorvaneConfiguration, BadHeaderAtTheEndFallsBackToTheStart) {
  BuildDisk(Header({}), Header({.good_checksum = false}));
  WriteConfiguration(SimpleDocument());
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_NE(simfw::ConsoleText().find("@end KVFDE volume header invalid; trying @start...\r\n"), std::string::npos);
  ASSERT_EQ(gKorvaneConfig.PanelUserCount, 1u);
  EXPECT_STREQ(gKorvaneConfig.PanelUsers[0]->UserIdent, kOsA);
  ASSERT_TRUE(gKorvaneConfig.Special.DiskUser);
  EXPECT_EQ(gKorvaneConfig.WrappedVolumeKeyCount, 1u);
  // The header was read where the partition ends, then at its start: two reads on the volume's disk.
  EXPECT_EQ(simfw::CallsTo("DiskIo.ReadDisk").size(), 2u);
}

TEST_F(KorvaneConfiguration, GoodHeaderAtTheEndIsUsedAlone) {
  // The first {} is an empty byte vector and leaves zeros at the start; the one inside Header is a
  // default spec and gives a valid header. The load can succeed only with the key read at the end.
  BuildDisk({}, Header({}));
  WriteConfiguration(SimpleDocument());
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(simfw::ConsoleText().find("@end"), std::string::npos);
}

// A firmware whose block count times block size passes 2^64 gives no place for the end header: the product
// would wrap to a small offset (here 0x1000, where a valid header with another key lies), so only the start
// is read.
TEST_F(KorvaneConfiguration, PartitionSizePast64BitsHasNoEndHeader) {
  BuildDisk(Header({}), {});
  SimBlockDevice *volume = devices_[1].get();
  // A decoy: (2^55 + 9) * 512 = 2^64 + 0x1200 wraps to 0x1200, and the 512 bytes before that begin
  // at 0x1000. The header there is valid but holds another key, so a loader that took it would
  // decrypt the description to noise.
  SimBlockDeviceWriteBytes(*volume, 0x1000, Header({.key = Pattern(16, 0x33)}).data(), kKorvaneHeaderSize);
  volume->Media.LastBlock = (1ull << 55) + 8;  // (LastBlock + 1) * 512 = 2^64 + 0x1200
  WriteConfiguration(SimpleDocument());
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_NE(simfw::ConsoleText().find("@end KVFDE volume header invalid; trying @start...\r\n"), std::string::npos);
  EXPECT_EQ(simfw::CallsTo("DiskIo.ReadDisk").size(), 1u);
}

TEST_F(KorvaneConfiguration, NoValidHeaderIsCorruption) {
  BuildDisk(Header({.checksum_kind = 2}), {});
  WriteConfiguration(SimpleDocument());
  EXPECT_EQ(Load(), EFI_VOLUME_CORRUPTED);
  EXPECT_NE(simfw::ConsoleText().find("@start KVFDE volume header invalid.\r\n"), std::string::npos);
}

TEST_F(KorvaneConfiguration, FailedReadAtTheStartReturnsItsStatus) {
  BuildDisk({}, {});
  WriteConfiguration(SimpleDocument());
  // The offset counts from the start of the whole disk, not of the partition: 64 * 512 = 32768.
  // The end header is zeros, so the loader goes on to this read, and the device's error must come
  // back instead of EFI_VOLUME_CORRUPTED.
  simfw::FailReadAt("disk0", kVolumeFirst * kSimBlockSize, EFI_DEVICE_ERROR);
  EXPECT_EQ(Load(), EFI_DEVICE_ERROR);
  // EFI_DEVICE_ERROR is 7 with the top bit set; the message prints the number without that bit.
  EXPECT_NE(simfw::ConsoleText().find("Failed to read @start volume header: 7\r\n"), std::string::npos)
      << simfw::ConsoleText();
}

TEST_F(KorvaneConfiguration, MethodOtherThanXtsLeavesTheCiphertextWhichFailsToParse) {
  BuildDisk(Header({.method = 1}), {});
  gBoot.BootFlags |= kBootVerbose;
  WriteConfiguration(SimpleDocument());
  EXPECT_EQ(Load(), EFI_INVALID_PARAMETER);
  EXPECT_NE(simfw::ConsoleText().find("Failed to parse EncryptedRoot plist\r\n"), std::string::npos);
  EXPECT_EQ(gKorvaneConfig.Root, nullptr);
}

TEST_F(KorvaneConfiguration, DescriptionOfOddSizeDecryptsWithCiphertextStealing) {
  BuildDisk(Header({}), {});
  // Spaces after the closing tag change the length but not the property list. The loop stops at a
  // length of 16n + 5, so the last XTS block has 5 bytes and borrows the rest from the block
  // before it.
  std::string text = SimpleDocument();
  while (text.size() % 16 != 5) text += " ";
  WriteConfiguration(text);
  EXPECT_EQ(Load(), EFI_SUCCESS);
}

TEST_F(KorvaneConfiguration, TheCachePathComesBeforeTheFileBesideTheLoader) {
  BuildDisk(Header({}), {});
  // The key must be the default header's, since one header serves both files. This description has
  // a disk user alone, so the success and the panel count of 0 below belong to it and not to the
  // unparsable file written next.
  Bytes cipher = EncryptDescription(Document(User(kCryptoUserDisk, kDisk), Dict("")), Pattern(16, 0x77));
  Write("System/Library/Caches/com.orvel.korvane/EncryptedRoot.plist.wipekey", std::string(cipher.begin(), cipher.end()));
  WriteConfiguration("not a property list");
  EXPECT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(gKorvaneConfig.PanelUserCount, 0u);
}

TEST_F(KorvaneConfiguration, NetworkBootAndMissingFile) {
  BuildDisk(Header({}), {});
  EFI_LOAD_FILE_PROTOCOL load_file = {};
  EXPECT_EQ(LoadKorvaneConfiguration(&load_file, gBoot.RootDirectory, false), EFI_NOT_FOUND);
  EXPECT_EQ(Load(), EFI_NOT_FOUND);
}

TEST_F(KorvaneConfiguration, LastLoginUserIsLookedUpOnlyForAHibernationResume) {
  BuildDisk(Header({}), {});
  WriteConfiguration(Document(User(kCryptoUserOS, kOsA, "", "first") + User(kCryptoUserOS, kOsA, "", "second"),
                              Dict("")));
  simfw::PutVariableString(kOrvelUnlockVariableGuid, u"last-oslogin-ident", 7, kOsA);
  ASSERT_EQ(Load(false), EFI_SUCCESS);
  EXPECT_EQ(gKorvaneConfig.Special.LastLoginUser, nullptr);
  FreeKorvaneConfiguration(&gKorvaneConfig);
  ASSERT_EQ(Load(true), EFI_SUCCESS);
  ASSERT_NE(gKorvaneConfig.Special.LastLoginUser, nullptr);
  // Two users carry the ident: the first in description order wins.
  EXPECT_EQ(gKorvaneConfig.Special.LastLoginUser, gKorvaneConfig.PanelUsers[0]);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(gKorvaneConfig.Special.LastLoginUser->Names[0].Bytes), 5), "first");
}

TEST_F(KorvaneConfiguration, FatalWithoutAGptBootNodeOrAPrecedingPartition) {
  BuildDisk(Header({}), {});
  WriteConfiguration(SimpleDocument());
  EFI_FILE_PROTOCOL *root = gBoot.RootDirectory;
  // A path with the disk's nodes but no partition node, so there is no partition ID to find. The
  // vector lives outside the lambda because gBoot is given a pointer into it.
  std::vector<uint8_t> sata_only = SimSataDiskDevicePath(0);
  simfw::Outcome outcome = RunAsImage([&] {
    gBoot.BootDevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(sata_only.data());
    LoadKorvaneConfiguration(nullptr, root, false);
  });
  ExpectFatal(outcome, "Could not get boot device partition ID\r\n");

  // Partition 1 as the boot partition: there is no partition 0 before it.
  EFI_DEVICE_PATH_PROTOCOL *first = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(devices_[1]->DevicePath.data());
  simfw::ClearConsoleText();
  outcome = RunAsImage([&] {
    gBoot.BootDevicePath = first;
    LoadKorvaneConfiguration(nullptr, root, false);
  });
  ExpectFatal(outcome, "Can't get Korvane partition EFI handle\r\n");
  // TearDown closes the root directory whenever this pointer is not null, so it has to be cleared
  // here.
  gBoot.RootDirectory = nullptr;  // the failure exit gave its memory back
}

// The user passes, on descriptions parsed directly.
class KorvaneUsers : public EncryptedDiskTest {
 protected:
  // Goes from text straight to the user passes, with no disk, header or decryption. The text is
  // copied to a member first, so the bytes handed to ParsePlist stay in place while the test reads
  // the result. The parse is checked with EXPECT because ASSERT does not compile in a function
  // that returns a value.
  EFI_STATUS Build(const std::string &text, const char *last_login = nullptr) {
    text_ = text;
    PlistNode *root = nullptr;
    EXPECT_EQ(ParsePlist(text_.data(), text_.size(), &root), EFI_SUCCESS);
    return BuildKorvaneUsers(root, last_login, &gKorvaneConfig);
  }
  bool Logged(const std::string &line) { return simfw::ConsoleText().find(line) != std::string::npos; }
  std::string text_;
};

TEST_F(KorvaneUsers, AnEntryWithoutTypePromisesNoPanelButSpecialUsersStay) {
  // Has an ident but no UserType. It stands between two complete OS users, yet the panel comes out
  // empty: one such entry brings the expected count to 0, while the master and recovery users are
  // kept.
  std::string untyped = Dict(Key("UserIdent") + Str(kOsB));
  ASSERT_EQ(Build(Document(User(kCryptoUserOS, kOsA) + untyped + User(kCryptoUserOS, kOsB) +
                               User(kCryptoUserMaster, "m") + User(kCryptoUserRecovery, "r"),
                           Dict(""))),
            EFI_SUCCESS);
  EXPECT_EQ(gKorvaneConfig.ExpectedPanelUsers, 0u);
  EXPECT_EQ(gKorvaneConfig.PanelUserCount, 0u);
  EXPECT_TRUE(gKorvaneConfig.Special.MasterUser && gKorvaneConfig.Special.RecoveryUser);
  EXPECT_TRUE(Logged("BuildUser(): can't build user without type\r\n"));
}

TEST_F(KorvaneUsers, OnlyADiskUserGivesAnEmptyPanel) {
  ASSERT_EQ(Build(Document(User(kCryptoUserDisk, kDisk), Dict(""))), EFI_SUCCESS);
  EXPECT_EQ(gKorvaneConfig.PanelUserCount, 0u);
  EXPECT_EQ(gKorvaneConfig.PanelUsers, nullptr);
  EXPECT_FALSE(Logged("WARNING: only built"));
}

TEST_F(KorvaneUsers, KindsLinksAndTheExternalKeyUser) {
  // The link names kOsB as its OS user. It gets no place in the panel itself, but sets
  // HasLinkedExternalKey on the user with that ident, which is PanelUsers[1].
  std::string link = Dict(Key("UserType") + Int(kCryptoUserOSLink) + Key("UserIdent") + Str("link") +
                          Key("ExternalKeyProps") + Dict(Key("OS User UUID") + Str(kOsB)));
  std::string external = User(kCryptoUserExternalKey, "ext");
  ASSERT_EQ(Build(Document(User(kCryptoUserOS, kOsA) + User(kCryptoUserOS, kOsB) + link + external +
                               User(0x10030004, "other") + User(0x00000007, "junk"),
                           Dict(""))),
            EFI_SUCCESS);
  // Of the six entries, three reach the panel in description order: the two OS users and type
  // 0x10030004, which is built despite the warning. The link, the external key and type 7 account
  // for the three logged errors.
  ASSERT_EQ(gKorvaneConfig.PanelUserCount, 3u);
  EXPECT_TRUE(gKorvaneConfig.PanelUsers[0]->IsOSUser);
  EXPECT_FALSE(gKorvaneConfig.PanelUsers[0]->HasLinkedExternalKey);
  EXPECT_TRUE(gKorvaneConfig.PanelUsers[1]->HasLinkedExternalKey);
  EXPECT_FALSE(gKorvaneConfig.PanelUsers[2]->IsOSUser);
  ASSERT_NE(gKorvaneConfig.ExternalKeyUser, nullptr);
  EXPECT_STREQ(PlistDictGetString(gKorvaneConfig.ExternalKeyUser, "UserIdent"), "ext");
  EXPECT_TRUE(Logged("BuildUser(): error building a user of type 0x20010008\r\n"));
  EXPECT_TRUE(Logged("BuildUser(): error building a user of type 0x20080007\r\n"));
  EXPECT_TRUE(Logged("BuildUser(): error building a user of type 0x7\r\n"));
  EXPECT_TRUE(Logged("WARNING: unknown password-based user\r\n"));
}

TEST_F(KorvaneUsers, NamesGraphicsAndTheirFaults) {
  // The middle name is empty and its neighbours are good. The list is dropped as a whole, so
  // NumberOfNames is 0 and not 2, but the user stays in the panel. The entry also lacks
  // EFILoginGraphics, which costs a warning and not the user.
  std::string bad_names = Dict(Key("UserType") + Int(kCryptoUserOS) + Key("UserIdent") + Str(kOsB) +
                               Key("UserNamesData") + Array(Data({'a'}) + "<data></data>" + Data({'c'})));
  ASSERT_EQ(Build(Document(User(kCryptoUserOS, kOsA, "", "alice") + bad_names, Dict(""))), EFI_SUCCESS);
  ASSERT_EQ(gKorvaneConfig.PanelUserCount, 2u);
  const CryptoUser *alice = gKorvaneConfig.PanelUsers[0];
  ASSERT_EQ(alice->NumberOfNames, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(alice->Names[0].Bytes), alice->Names[0].Length), "alice");
  EXPECT_EQ(alice->GraphicsLength, 8u);
  const CryptoUser *other = gKorvaneConfig.PanelUsers[1];
  EXPECT_EQ(other->NumberOfNames, 0u);
  EXPECT_EQ(other->Graphics, nullptr);
  EXPECT_TRUE(Logged("namesData[1] invalid\r\n"));
  EXPECT_TRUE(Logged("WARNING: No graphics for panel user (type 0x10060002).\r\n"));
}

TEST_F(KorvaneUsers, RefusedDescriptions) {
  struct Row {
    const char *what;
    std::string text;
    EFI_STATUS status;
    const char *message;
  } rows[] = {
      {"no users", "<plist><dict><key>CryptoUsers</key><array></array></dict></plist>", EFI_NOT_FOUND, nullptr},
      {"no user built", Document(User(kCryptoUserExternalKey, "ext"), Dict("")), EFI_VOLUME_CORRUPTED,
       "ERROR: no panel or special users!\r\nNo KVFDE users processed\r\n"},
      {"no wrapped volume keys",
       "<plist><dict><key>CryptoUsers</key><array>" + User(kCryptoUserDisk, kDisk) + "</array></dict></plist>",
       EFI_VOLUME_CORRUPTED, nullptr},
  };
  for (Row &row : rows) {
    simfw::ClearConsoleText();
    EXPECT_EQ(Build(row.text), row.status) << row.what;
    EXPECT_EQ(gKorvaneConfig.PanelUsers, nullptr) << row.what;
    // The last row does list a disk user, so a null here means that a refused description leaves
    // no user behind, even one it could have built.
    EXPECT_EQ(gKorvaneConfig.Special.DiskUser, nullptr) << row.what;
    if (row.message) EXPECT_TRUE(Logged(row.message)) << row.what << ": " << simfw::ConsoleText();
    FreeKorvaneConfiguration(&gKorvaneConfig);
  }
}

}  // namespace
