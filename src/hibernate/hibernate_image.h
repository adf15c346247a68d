// The sleep image as the loader sees it: the 512-byte header at the image's start, the extent list, the
// records of the hand-off block given to the image's restore code, and the layout of the image buffer.
#pragma once

#include "efi/types.h"

constexpr UINT32 kHibernateSignatureResumable = 0x73696D65;
constexpr UINT32 kHibernateSignatureSaveOnly = 0xF1E0BE9D;      // only a persistent-memory save may use it
constexpr UINT32 kHibernateSignatureMemorySaved = 0xFCDDFCDD;   // written once the region is in the image

// Options word.
constexpr UINT32 kHibernateOptionKeepGraphicsDelay = 1u << 1;
constexpr UINT32 kHibernateOptionProgressSaved = 1u << 2;
constexpr UINT32 kHibernateOptionNoFrameBuffer = 1u << 3;

constexpr UINT32 kHibernateWakeReasonTag = 0x5300;
constexpr UINT32 kHibernateMaxExtentMapSize = 4128;
constexpr UINTN kHibernateHeaderSize = 512;

struct HibernateExtent {
  UINT64 Offset;  // byte offset on the image's partition
  UINT64 Length;
};
static_assert(sizeof(HibernateExtent) == 16);

struct HibernationImageHeader {
  UINT8 Reserved0[8];
  UINT64 Image1Size;
  UINT32 RestoreCodePage;
  UINT32 Reserved20;
  UINT64 ChecksumSeed;
  UINT32 RestorePageCount;
  UINT32 RestoreCodeOffset;
  UINT8 Reserved40[24];
  UINT32 RestoreChecksum;
  UINT8 Reserved68[20];
  UINT32 Signature;
  UINT32 Reserved92;
  UINT32 RuntimePage;
  UINT32 RuntimePageCount;
  UINT64 RuntimeVirtualPage;
  UINT32 PerformanceDataAddress;
  UINT32 PerformanceDataSize;
  UINT64 EncryptedStart;
  UINT64 MachineSignature;
  UINT32 PreviewSize;
  UINT32 PreviewPageListSize;
  UINT8 Reserved144[8];
  UINT32 WakeReason;
  UINT32 Reserved156;
  UINT32 HandoffPage;
  UINT32 HandoffPageCount;
  UINT32 SystemTableOffset;
  UINT32 Reserved172;
  UINT32 Options;
  UINT32 SleepTime;
  UINT8 Reserved184[236];
  UINT32 ExitTime;
  UINT32 FinalStageTime;
  UINT32 Reserved428;
  UINT32 BooterStart;
  UINT32 SmcWakeTime;
  UINT32 DisplayTime1;
  UINT32 DisplayTime2;
  UINT32 BooterTime;
  UINT32 Reserved452;
  UINT64 EncryptedEnd;
  UINT64 DeviceBase;
  UINT32 HeaderAreaSize;
  UINT32 ExtentMapSize;
  HibernateExtent Extents[2];
};
static_assert(sizeof(HibernationImageHeader) == kHibernateHeaderSize);
static_assert(offsetof(HibernationImageHeader, RestoreChecksum) == 64);
static_assert(offsetof(HibernationImageHeader, Signature) == 88);
static_assert(offsetof(HibernationImageHeader, RuntimeVirtualPage) == 104);
static_assert(offsetof(HibernationImageHeader, EncryptedStart) == 120);
static_assert(offsetof(HibernationImageHeader, PreviewSize) == 136);
static_assert(offsetof(HibernationImageHeader, WakeReason) == 152);
static_assert(offsetof(HibernationImageHeader, SystemTableOffset) == 168);
static_assert(offsetof(HibernationImageHeader, Options) == 176);
static_assert(offsetof(HibernationImageHeader, SleepTime) == 180);
static_assert(offsetof(HibernationImageHeader, ExitTime) == 420);
static_assert(offsetof(HibernationImageHeader, BooterStart) == 432);
static_assert(offsetof(HibernationImageHeader, BooterTime) == 448);
static_assert(offsetof(HibernationImageHeader, EncryptedEnd) == 456);
static_assert(offsetof(HibernationImageHeader, HeaderAreaSize) == 472);
static_assert(offsetof(HibernationImageHeader, Extents) == 480);

// Hand-off block records: u32 type, u32 data length, the data; the next follows the data.
struct HibernateHandoffRecord {
  UINT32 Type;
  UINT32 Length;
};
constexpr UINT32 kHandoffEnd = 0x686F0000;
constexpr UINT32 kHandoffGraphics = 0x686F0001;
constexpr UINT32 kHandoffCryptChain = 0x686F0002;
constexpr UINT32 kHandoffMemoryMap = 0x686F0003;
constexpr UINT32 kHandoffDeviceTree = 0x686F0004;
constexpr UINT32 kHandoffKeyStore = 0x686F0006;

constexpr UINTN kHandoffProgressSaveSize = 722;
struct HibernateGraphicsInfo {
  UINT32 FrameBufferBase;
  UINT32 RestoreStatus;
  UINT32 BytesPerRow;
  UINT32 Width;
  UINT32 Height;
  UINT32 Depth;
  UINT8 ProgressSave[kHandoffProgressSaveSize];
};
static_assert(sizeof(HibernateGraphicsInfo) == 748);

// The preview's lock time: seconds since 1970, 0 for no screen lock.
constexpr UINTN kPreviewLockTimeOffset = 16;

// The image buffer: the header, then the image's bytes from the end of its header area on, so that the
// extent entries after the first two continue the header's at buffer offset 512. A byte at image offset k
// (k at or after the header area) lies at buffer offset 512 - header area size + k.
inline UINT64 ImageToBufferOffset(const HibernationImageHeader *header, UINT64 image_offset) {
  return kHibernateHeaderSize - header->HeaderAreaSize + image_offset;
}
// Buffer offset of the restore pages: right after the complete extent map.
inline UINT64 RestorePagesBufferOffset(const HibernationImageHeader *header) {
  return offsetof(HibernationImageHeader, Extents) + header->ExtentMapSize;
}
