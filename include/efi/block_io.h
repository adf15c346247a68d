// Block I/O and disk I/O.
#pragma once

#include "efi/types.h"

// Declares the firmware tables for reading and writing a disk by whole blocks or by byte offset.
// Both kinds of call pass a MediaId, which callers take from the block I/O Media record and which
// must still match the medium in the drive.
inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = {0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_DISK_IO_PROTOCOL_GUID = {0xCE345171, 0xBA0B, 0x11D2, {0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION = 0x00010000;
constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION2 = 0x00020001;
constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = 0x0002001F;
constexpr UINT64 EFI_DISK_IO_PROTOCOL_REVISION = 0x00010000;

struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  // Address of the last block, not a count: capacity is (LastBlock + 1) * BlockSize, so 2047 with
  // 512-byte blocks is 1 MiB.
  EFI_LBA LastBlock;
  // Revision 2
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  // Revision 3
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_STATUS(EFIAPI *Reset)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  // BufferSize is in bytes and must be a multiple of Media->BlockSize; Buffer must meet
  // Media->IoAlign.
  EFI_STATUS(EFIAPI *ReadBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, const VOID *Buffer);
  EFI_STATUS(EFIAPI *FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *This);
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);

inline constexpr EFI_GUID EFI_BLOCK_IO2_PROTOCOL_GUID = {0xA77B2472, 0xE282, 0x4E9F, {0xA2, 0x45, 0xC2, 0xC0, 0xE2, 0x7B, 0xBC, 0xC1}};

struct EFI_BLOCK_IO2_TOKEN {
  EFI_EVENT Event;                // signalled when the transfer ends; null: the call blocks
  EFI_STATUS TransactionStatus;
};

struct EFI_BLOCK_IO2_PROTOCOL {
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_STATUS(EFIAPI *Reset)(EFI_BLOCK_IO2_PROTOCOL *This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI *ReadBlocksEx)(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, EFI_BLOCK_IO2_TOKEN *Token,
                                   UINTN BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteBlocksEx)(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, EFI_BLOCK_IO2_TOKEN *Token,
                                    UINTN BufferSize, const VOID *Buffer);
  EFI_STATUS(EFIAPI *FlushBlocksEx)(EFI_BLOCK_IO2_PROTOCOL *This, EFI_BLOCK_IO2_TOKEN *Token);
};
static_assert(offsetof(EFI_BLOCK_IO2_PROTOCOL, ReadBlocksEx) == 16);
static_assert(sizeof(EFI_BLOCK_IO2_PROTOCOL) == 40);

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  // Offset is in bytes and needs no block alignment, unlike the Lba of ReadBlocks.
  EFI_STATUS(EFIAPI *ReadDisk)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteDisk)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, const VOID *Buffer);
};
static_assert(sizeof(EFI_DISK_IO_PROTOCOL) == 24);
