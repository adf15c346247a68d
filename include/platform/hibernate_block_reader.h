// Hibernation block reader: an asynchronous block read on the sleep image's device, so that the loader can
// decrypt one chunk while the next is transferred.
#pragma once

#include "platform/settings.h"

inline constexpr EFI_GUID gOrvelHibernateBlockReaderProtocolGuid = kOrvelHibernateBlockReaderProtocolGuid;

struct ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL {
  // Starts one read of ByteCount bytes (a multiple of the block size) at Lba; at most one is outstanding.
  EFI_STATUS(EFIAPI *StartRead)(ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN ByteCount, VOID *Buffer);
  // Pending is the loader's token for the outstanding read and Progress its progress value; Scratch is
  // 16 bytes the reader may use between calls. EFI_SUCCESS once the read has finished, EFI_NOT_READY
  // while it runs.
  EFI_STATUS(EFIAPI *PollRead)(UINTN Pending, UINT64 Progress, UINT8 *Scratch);
};
static_assert(offsetof(ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL, PollRead) == 8);
static_assert(sizeof(ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL) == 16);

constexpr UINTN kHibernateBlockReaderScratchSize = 16;
