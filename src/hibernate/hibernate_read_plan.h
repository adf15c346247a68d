// Reading image1 of a sleep image into the image buffer and decrypting it in place: the chunks over the
// extents, the overlap of background reads with decryption when the block reader exists, progress and the
// moment the preview can be shown.
#pragma once

#include "crypto/aes.h"
#include "efi/block_io.h"
#include "hibernate/hibernate_image.h"
#include "platform/hibernate_block_reader.h"

constexpr UINTN kHibernateReadChunk = 1024 * 1024;      // largest read
constexpr UINTN kHibernateDecryptPiece = 128 * 1024;    // largest decryption step
constexpr UINT32 kHibernateProgressCells = 19;
// The block reader cannot take a read that is not whole blocks at a block boundary.
constexpr EFI_STATUS kHibernateMisalignedRead = EfiError(0x16);

// Checks the header's description of the image against itself before anything is read by it: sizes that
// fit one another, an extent map of whole entries within its limit that the first chunk holds, a first extent
// that ends below 2^64, restore pages, preview and encrypted range inside image1, the encrypted range after the
// header area and the extent map. EFI_INVALID_PARAMETER for a header that fails, or for null.
EFI_STATUS CheckHibernationHeader(const HibernationImageHeader *header);

// Buffer bytes the image needs: image1 rounded up to pages, plus one page.
UINT64 HibernateImageBufferSize(const HibernationImageHeader *header);

// Where the preview lies in the image buffer, and the buffer offset up to which the image must be read (and
// decrypted) before the preview can be drawn: the extent map, restore pages, page list and preview rounded
// up to whole blocks, at most the end of image1. False when the image has no preview. The header must have
// passed CheckHibernationHeader.
bool HibernatePreviewRange(const HibernationImageHeader *header, UINT32 block_size, UINT64 *preview_offset,
                           UINT64 *ready_offset);

struct HibernateReadContext {
  EFI_BLOCK_IO_PROTOCOL *BlockIo;                  // media id and block size
  EFI_DISK_IO_PROTOCOL *DiskIo;                    // reads when there is no block reader
  ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL *Reader;   // or null
  UINT8 *Buffer;                 // HibernateImageBufferSize bytes, the checked header copied at its start
  const AesKeySchedule *Schedule;  // decryption schedule; needed when the image has an encrypted range
  UINT8 Chain[16];               // in: the initial vector; out: the chaining value after the last block
  // Set when a preview waits to be shown: the buffer position that must be read and decrypted first, the
  // delay (time-stamp counter value) before which it may not be drawn, and who draws it.
  const UINT8 *PreviewEnd;
  UINT64 GraphicsDelay;
  void (*ShowPreview)(void *context);
  void *ShowPreviewContext;
  // Progress cells: redrawn through the boot screen when set.
  UINT8 *ProgressSamples;
  UINTN ProgressSamplesSize;
  bool ProgressUpdates;
  // Out.
  UINT64 BytesRead;
  UINT32 Progress;
};

// Reads image1 after the header area into Buffer + 512 and decrypts its encrypted range, returning once both
// are complete.
//   EFI_SUCCESS                 all read and decrypted
//   kHibernateMisalignedRead    a block-reader chunk that is not whole blocks at a block boundary
//   EFI_VOLUME_CORRUPTED        the extents end (or an entry lies past what was read) before image1 does, or
//                               an extent ends beyond 2^64
//   EFI_INVALID_PARAMETER       missing arguments, or an encrypted range without a schedule
//   EFI_TIMEOUT                 a block-reader read still running after 30 seconds of waiting for it alone
//                               (reported like a failed start)
//   other                       a failed read
EFI_STATUS HibernateReadImage(HibernateReadContext *context);
