// The encrypted-root configuration: the physical volume's header, the decryption of the description and the
// boot phase that loads both.
#include "unlock/korvane_config.h"

#include "boot/boot_globals.h"
#include "boot/file_access.h"
#include "crypto/xts.h"
#include "efi/block_io.h"
#include "lib/checked_math.h"
#include "lib/console.h"
#include "lib/crc32.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"
#include "lib/secure_zero.h"
#include "lib/tracked_memory.h"
#include "measure/measured_boot.h"
#include "platform/settings.h"
#include "unlock/partition_lookup.h"

KorvaneConfig gKorvaneConfig;

namespace {

constexpr CHAR16 kConfigurationPath[] = u"System\\Library\\Caches\\com.orvel.korvane\\EncryptedRoot.plist.wipekey";
constexpr CHAR16 kConfigurationName[] = u"EncryptedRoot.plist.wipekey";
constexpr UINT16 kChecksumNone = 0;
constexpr UINT16 kChecksumKindCrc32c = 1;
constexpr UINT32 kChecksumSeed = 0xFFFFFFFF;
constexpr UINTN kChecksumStart = 8;
constexpr UINTN kConfigurationKeyLength = 16;
// A last-login identifier is a UUID text; anything much longer is not one.
constexpr UINTN kMaxLastLoginIdentSize = 256;

UINT16 Read16(const UINT8 *bytes, UINTN offset) {
  return static_cast<UINT16>(bytes[offset] | (bytes[offset + 1] << 8));
}
UINT32 Read32(const UINT8 *bytes, UINTN offset) {
  UINT32 value;
  __builtin_memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

EFI_STATUS ReadHeader(EFI_DISK_IO_PROTOCOL *disk_io, UINT32 media_id, UINT64 offset, UINT8 *header) {
  return disk_io->ReadDisk(disk_io, media_id, offset, kKorvaneHeaderSize, header);
}

void DropHeader(UINT8 *header) {
  SecureZeroMemory(header, kKorvaneHeaderSize);
  FreeTrackedPool(header);
}

// Reads the physical volume's header (its end first, then its start) and decrypts the file with it.
EFI_STATUS DecryptWithVolumeHeader(UINT8 *file, UINTN size) {
  UINT32 boot_partition = 0;
  if (EFI_ERROR(GetGptPartitionNumber(gBoot.BootDevicePath, &boot_partition)))
    FatalError("Could not get boot device partition ID\n");
  EFI_HANDLE handle = nullptr;
  if (boot_partition == 0 || EFI_ERROR(FindPartitionHandle(gBoot.BootDevicePath, boot_partition - 1, &handle)))
    FatalError("Can't get Korvane partition EFI handle\n");

  EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
  EFI_DISK_IO_PROTOCOL *disk_io = nullptr;
  EFI_STATUS status =
      gFirmware.BootServices->HandleProtocol(handle, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&block_io));
  if (EFI_ERROR(status)) return status;
  status =
      gFirmware.BootServices->HandleProtocol(handle, &EFI_DISK_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&disk_io));
  if (EFI_ERROR(status)) return status;
  if (!block_io || !block_io->Media || !disk_io) return EFI_DEVICE_ERROR;
  UINT8 *header = static_cast<UINT8 *>(AllocateTrackedPool(kKorvaneHeaderSize));
  if (!header) return EFI_OUT_OF_RESOURCES;

  const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
  // A size past 64 bits has no end to read from; the header at the start is tried instead.
  UINT64 blocks = 0, partition_bytes = 0;
  const bool sized = CheckedAdd<UINT64>(media->LastBlock, 1, &blocks) &&
                     CheckedMultiply<UINT64>(blocks, media->BlockSize, &partition_bytes);
  status = EFI_VOLUME_CORRUPTED;
  if (sized && partition_bytes >= kKorvaneHeaderSize)
    status = ReadHeader(disk_io, media->MediaId, partition_bytes - kKorvaneHeaderSize, header);
  if (EFI_ERROR(status) || !KorvaneVolumeHeaderValid(header)) {
    ConsolePrint("@end KVFDE volume header invalid; trying @start...\n");
    status = ReadHeader(disk_io, media->MediaId, 0, header);
    if (EFI_ERROR(status)) {
      ConsolePrint("Failed to read @start volume header: %x\n", static_cast<UINT32>(status));
      DropHeader(header);
      return status;
    }
    if (!KorvaneVolumeHeaderValid(header)) {
      ConsolePrint("@start KVFDE volume header invalid.\n");
      DropHeader(header);
      return EFI_VOLUME_CORRUPTED;
    }
  }
  // A key or length that XTS refuses leaves the ciphertext, which then fails to parse.
  DecryptKorvaneConfiguration(header, file, size);
  DropHeader(header);
  return EFI_SUCCESS;
}

// The text of "last-oslogin-ident", NUL-terminated in a new tracked buffer; null when absent.
CHAR8 *ReadLastLoginIdent() {
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS status = gFirmware.RuntimeServices->GetVariable(u"last-oslogin-ident", &kOrvelUnlockVariableGuid,
                                                             &attributes, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL || size == 0 || size > kMaxLastLoginIdentSize) return nullptr;
  CHAR8 *text = static_cast<CHAR8 *>(AllocateTrackedPool(size + 1));
  if (!text) return nullptr;
  UINTN read = size;
  if (EFI_ERROR(gFirmware.RuntimeServices->GetVariable(u"last-oslogin-ident", &kOrvelUnlockVariableGuid, &attributes,
                                                       &read, text)) ||
      read > size) {
    FreeTrackedPool(text);
    return nullptr;
  }
  text[read] = 0;
  return text;
}

}  // namespace

bool KorvaneVolumeHeaderValid(const UINT8 *header) {
  if (!header) return false;
  if (Read16(header, kKorvaneHeaderBlockTypeOffset) != kKorvaneHeaderBlockType) return false;
  if (Read16(header, kKorvaneHeaderSignatureOffset) != kKorvaneHeaderSignature) return false;
  UINT16 kind = Read16(header, kKorvaneHeaderChecksumKindOffset);
  if (kind == kChecksumNone) return true;
  if (kind != kChecksumKindCrc32c || Read32(header, kKorvaneHeaderSeedOffset) != kChecksumSeed) return false;
  UINT32 crc = kChecksumSeed;
  Crc32cUpdate(kChecksumCrc32c, header + kChecksumStart, kKorvaneHeaderSize - kChecksumStart, &crc);
  return crc == Read32(header, kKorvaneHeaderChecksumOffset);
}

EFI_STATUS DecryptKorvaneConfiguration(const UINT8 *header, UINT8 *file, UINTN size) {
  if (!header || (!file && size)) return EFI_INVALID_PARAMETER;
  if (Read16(header, kKorvaneHeaderMethodOffset) != kKorvaneMethodAesXts) return EFI_SUCCESS;
  UINT32 key_length = header[kKorvaneHeaderKeyLengthOffset];  // only the low byte counts
  if (kKorvaneHeaderKeyOffset + key_length > kKorvaneHeaderSize) return EFI_VOLUME_CORRUPTED;
  // XTS takes both keys at key 1's length, and the fixed key 2 has 16 bytes: a longer key 1 cannot be used.
  if (key_length != kConfigurationKeyLength) return EFI_VOLUME_CORRUPTED;

  // The fixed format values are key material too: used from a local copy that is wiped afterwards.
  UINT8 tweak_key[kConfigurationKeyLength];
  UINT8 tweak[sizeof(kConfigurationTweak)];
  __builtin_memcpy(tweak_key, kConfigurationTweakKey, sizeof(tweak_key));
  __builtin_memcpy(tweak, kConfigurationTweak, sizeof(tweak));
  XtsContext context;
  ZeroMemory(&context, sizeof(context));
  EFI_STATUS status = EFI_VOLUME_CORRUPTED;
  if (XtsStart(0, nullptr, header + kKorvaneHeaderKeyOffset, key_length, tweak_key, sizeof(tweak), 0, 0, &context) == 0) {
    if (XtsDecrypt(file, size, file, tweak, &context) == 0) status = EFI_SUCCESS;
    XtsDone(&context);
  }
  SecureZeroMemory(&context, sizeof(context));
  SecureZeroMemory(tweak_key, sizeof(tweak_key));
  SecureZeroMemory(tweak, sizeof(tweak));
  return status;
}

EFI_STATUS LoadKorvaneConfiguration(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, bool hibernate_resume) {
  if (load_file) return EFI_NOT_FOUND;
  UINTN size = 0;
  void *buffer = nullptr;
  const CHAR16 *path = kConfigurationPath;
  EFI_STATUS status = ReadWholeFile(nullptr, root, path, nullptr, &size, &buffer);
  if (EFI_ERROR(status)) status = ReadWholeFile(nullptr, root, path = kConfigurationName, nullptr, &size, &buffer);
  if (EFI_ERROR(status)) return status;
  MeasureLoadedFile(path, buffer, size);  // the ciphertext, before anything is decrypted
  UINT8 *file = static_cast<UINT8 *>(buffer);

  if (size) {
    status = DecryptWithVolumeHeader(file, size);
    if (EFI_ERROR(status)) {
      SecureZeroMemory(file, size);
      FreeTrackedPool(file);
      return status;
    }
  }

  PlistNode *root_node = nullptr;
  status = file ? ParsePlist(reinterpret_cast<CHAR8 *>(file), size, &root_node) : EFI_NOT_FOUND;
  // The parse keeps its own copies: the decrypted text goes at once.
  if (file) {
    SecureZeroMemory(file, size);
    FreeTrackedPool(file);
  }
  if (EFI_ERROR(status)) {
    if (gBoot.BootFlags & kBootVerbose) ConsolePrint("Failed to parse EncryptedRoot plist\n");
    return EFI_INVALID_PARAMETER;
  }

  CHAR8 *last_login = hibernate_resume ? ReadLastLoginIdent() : nullptr;
  status = BuildKorvaneUsers(root_node, last_login, &gKorvaneConfig);
  if (last_login) FreeTrackedPool(last_login);
  if (EFI_ERROR(status)) FreeKorvaneConfiguration(&gKorvaneConfig);
  return status;
}
