#include "boot/volume_uuid.h"

#include "efi/block_io.h"
#include "efi/device_path.h"
#include "lib/device_path_utils.h"
#include "lib/firmware_services.h"
#include "lib/format_ascii.h"
#include "lib/md5.h"

namespace {

constexpr UINT64 kVolumeHeaderOffset = 1024;
constexpr UINTN kVolumeHeaderSize = 512;
constexpr UINT16 kHfsWrapperSignature = 0x4244;  // "BD"
constexpr UINT16 kHfsPlusSignature = 0x482B;     // "H+"
constexpr UINT16 kHfsxSignature = 0x4858;        // "HX"

// Fields of the wrapper's master directory block and of the HFS+ header.
constexpr UINTN kWrapperBlockSizeAt = 20;
constexpr UINTN kWrapperFirstBlockAt = 28;
constexpr UINTN kWrapperEmbeddedSignatureAt = 124;
constexpr UINTN kWrapperEmbeddedStartAt = 126;
constexpr UINTN kVolumeIdentifierAt = 104;  // the last two words of the Finder information

// On-disk HFS fields are big-endian: the bytes 0x48 0x2B read as 0x482B.
UINT16 Big16(const UINT8 *p) { return static_cast<UINT16>(p[0] << 8 | p[1]); }
UINT32 Big32(const UINT8 *p) { return UINT32(p[0]) << 24 | UINT32(p[1]) << 16 | UINT32(p[2]) << 8 | p[3]; }

void FormatUuidBytes(const UINT8 b[16], CHAR8 text[kVolumeUuidTextSize]) {
  static constexpr CHAR8 kDigits[] = "0123456789ABCDEF";
  UINTN at = 0;
  for (UINTN i = 0; i < 16; i++) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits, 4 dashes and the
    // NUL, 37 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = kDigits[b[i] >> 4];
    text[at++] = kDigits[b[i] & 15];
  }
  text[at] = 0;
}

}  // namespace

EFI_STATUS GetPartitionUuid(EFI_HANDLE device, CHAR8 text[kVolumeUuidTextSize]) {
  if (!device || !text) return EFI_INVALID_PARAMETER;
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                   reinterpret_cast<void **>(&path))) || !path)
    return EFI_UNSUPPORTED;
  if (!GetDevicePathSize(path)) return EFI_UNSUPPORTED;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; !IsEndOfDevicePath(node); node = NextDevicePathNode(node)) {
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_HARDDRIVE_DP ||
        DevicePathNodeLength(node) < sizeof(HARDDRIVE_DEVICE_PATH))
      continue;
    HARDDRIVE_DEVICE_PATH hd;
    __builtin_memcpy(&hd, node, sizeof hd);
    if (hd.MBRType != MBR_TYPE_EFI_PARTITION_TABLE_HEADER || hd.SignatureType != SIGNATURE_TYPE_GUID) continue;
    EFI_GUID guid;
    __builtin_memcpy(&guid, hd.Signature, sizeof guid);
    FormatToBufferSized(text, kVolumeUuidTextSize, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1,
                        UINT32(guid.Data2), UINT32(guid.Data3), UINT32(guid.Data4[0]), UINT32(guid.Data4[1]),
                        UINT32(guid.Data4[2]), UINT32(guid.Data4[3]), UINT32(guid.Data4[4]), UINT32(guid.Data4[5]),
                        UINT32(guid.Data4[6]), UINT32(guid.Data4[7]));
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS GetHfsVolumeUuid(EFI_HANDLE device, CHAR8 text[kVolumeUuidTextSize]) {
  if (!device || !text) return EFI_INVALID_PARAMETER;
  EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
  EFI_DISK_IO_PROTOCOL *disk_io = nullptr;
  EFI_STATUS status = gFirmware.BootServices->HandleProtocol(device, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                         reinterpret_cast<void **>(&block_io));
  if (EFI_ERROR(status)) return status;
  status =
      gFirmware.BootServices->HandleProtocol(device, &EFI_DISK_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&disk_io));
  if (EFI_ERROR(status)) return status;
  if (!block_io || !block_io->Media || !disk_io) return EFI_UNSUPPORTED;
  const UINT32 media_id = block_io->Media->MediaId;

  UINT8 header[kVolumeHeaderSize];
  status = disk_io->ReadDisk(disk_io, media_id, kVolumeHeaderOffset, sizeof header, header);
  if (EFI_ERROR(status)) return status;
  if (Big16(header) == kHfsWrapperSignature) {
    if (Big16(header + kWrapperEmbeddedSignatureAt) != kHfsPlusSignature) return EFI_UNSUPPORTED;
    UINT64 embedded = UINT64(Big16(header + kWrapperEmbeddedStartAt)) * Big32(header + kWrapperBlockSizeAt) +
                      UINT64(Big16(header + kWrapperFirstBlockAt)) * 512;
    if (embedded) {
      status = disk_io->ReadDisk(disk_io, media_id, embedded + kVolumeHeaderOffset, sizeof header, header);
      if (EFI_ERROR(status)) return status;
    }
  }
  UINT16 signature = Big16(header);
  if (signature != kHfsPlusSignature && signature != kHfsxSignature) return EFI_UNSUPPORTED;

  // A name-based UUID, version 3: MD5 over the namespace and the name.
  Md5Context md5;
  Md5Init(&md5);
  Md5Update(&md5, kHfsUuidNamespace, sizeof kHfsUuidNamespace);
  Md5Update(&md5, header + kVolumeIdentifierAt, 8);
  UINT8 uuid[kMd5DigestSize];
  Md5Final(&md5, uuid);
  uuid[6] = static_cast<UINT8>((uuid[6] & 0x0F) | 0x30);
  uuid[8] = static_cast<UINT8>((uuid[8] & 0x3F) | 0x80);
  FormatUuidBytes(uuid, text);
  return EFI_SUCCESS;
}
