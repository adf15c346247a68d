// The encrypted-root configuration beside the loader: the physical volume's header, the description it
// decrypts, and the users built from it for the login window and the unlock.
#pragma once

#include "efi/load_file.h"
#include "efi/simple_file_system.h"
#include "lib/plist.h"

// "UserType" values.
constexpr UINT32 kCryptoUserDisk = 0x10000001;
constexpr UINT32 kCryptoUserRecovery = 0x10010005;
constexpr UINT32 kCryptoUserMaster = 0x10020003;
constexpr UINT32 kCryptoUserOS = 0x10060002;
constexpr UINT32 kCryptoUserExternalKey = 0x20080007;
constexpr UINT32 kCryptoUserOSLink = 0x20010008;
constexpr UINT32 kCryptoUserPasswordBased = 0x10000000;  // bit of every password-based kind

// One of a user's names: bytes inside the description's data node, not terminated.
struct CryptoUserName {
  const UINT8 *Bytes;
  UINT32 Length;
};

// A user built from a "CryptoUsers" entry; owned by the configuration for the rest of the boot.
struct CryptoUser {
  const CHAR8 *UserIdent;  // first: the login window reaches it through a bare user reference
  PlistNode *Entry;        // the user's dictionary, read again for the wrapped keys
  UINT32 UserType;
  UINT32 NumberOfNames;
  CryptoUserName *Names;   // NumberOfNames entries, or null
  const UINT8 *Graphics;   // "EFILoginGraphics", or null
  UINT32 GraphicsLength;
  bool IsOSUser;
  bool IsLastLoggedIn;
  bool HasLinkedExternalKey;
};

struct SpecialUsers {
  CryptoUser *MasterUser;
  CryptoUser *RecoveryUser;
  CryptoUser *DiskUser;
  CryptoUser *LastLoginUser;
};

struct KorvaneConfig {
  PlistNode *Root;                // the parsed description
  CryptoUser **PanelUsers;        // PanelUserCount built users shown as tiles
  UINT32 PanelUserCount;
  UINT32 ExpectedPanelUsers;
  SpecialUsers Special;
  PlistNode *ExternalKeyUser;     // the external-key user's entry, or null
  PlistNode *WrappedVolumeKeys;   // the "WrappedVolumeKeys" array
  UINT32 WrappedVolumeKeyCount;
};

// The boot's configuration once LoadKorvaneConfiguration succeeded; zero before.
extern KorvaneConfig gKorvaneConfig;

// The physical volume's header.
constexpr UINTN kKorvaneHeaderSize = 512;
constexpr UINTN kKorvaneHeaderChecksumOffset = 0;
constexpr UINTN kKorvaneHeaderSeedOffset = 4;
constexpr UINTN kKorvaneHeaderBlockTypeOffset = 10;
constexpr UINTN kKorvaneHeaderSignatureOffset = 88;
constexpr UINTN kKorvaneHeaderChecksumKindOffset = 90;
constexpr UINTN kKorvaneHeaderKeyLengthOffset = 168;
constexpr UINTN kKorvaneHeaderMethodOffset = 172;
constexpr UINTN kKorvaneHeaderKeyOffset = 176;
constexpr UINT16 kKorvaneHeaderBlockType = 0x0010;
constexpr UINT16 kKorvaneHeaderSignature = 0x564B;
constexpr UINT16 kKorvaneMethodAesXts = 2;

// Block type, signature and checksum kind (0: none; 1: CRC-32C of bytes 8..511 with the all-ones seed).
bool KorvaneVolumeHeaderValid(const UINT8 *header);

// Decrypts the description in place when the header names AES-XTS (the whole file one data unit, key 2 and
// tweak the fixed configuration values). Any other method leaves the bytes as they are.
//   EFI_SUCCESS            decrypted, or left alone for another method
//   EFI_INVALID_PARAMETER  a null argument
//   EFI_VOLUME_CORRUPTED   the header's key does not fit it, or XTS refused the key or the length
EFI_STATUS DecryptKorvaneConfiguration(const UINT8 *header, UINT8 *file, UINTN size);

// Builds the users of a parsed description into *config (which takes the root). last_login_ident, when
// given, names the user that becomes LastLoginUser.
//   EFI_SUCCESS            users built and "WrappedVolumeKeys" found
//   EFI_NOT_FOUND          "CryptoUsers" is not a non-empty array
//   EFI_OUT_OF_RESOURCES   no memory for the user arrays
//   EFI_VOLUME_CORRUPTED   no user was built, or no "WrappedVolumeKeys"
// On every failure the users are freed and *config holds only the root.
EFI_STATUS BuildKorvaneUsers(PlistNode *root, const CHAR8 *last_login_ident, KorvaneConfig *config);

// Frees the users, their arrays and the parsed description, and clears *config.
void FreeKorvaneConfiguration(KorvaneConfig *config);

// The boot phase: the configuration file beside the loader, decrypted with the key of the physical volume that
// precedes the booter partition, parsed into gKorvaneConfig. A boot device path without a GPT partition node,
// or no handle for the preceding partition, is fatal.
//   EFI_SUCCESS            gKorvaneConfig is filled
//   EFI_NOT_FOUND          a network boot, or no users
//   EFI_INVALID_PARAMETER  the description does not parse
//   EFI_VOLUME_CORRUPTED   no valid header, no users built, or no wrapped volume keys
//   other                  the file load's or the disk's status
EFI_STATUS LoadKorvaneConfiguration(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, bool hibernate_resume);
