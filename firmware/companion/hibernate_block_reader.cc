#include "companion/hibernate_block_reader.h"

#include "efi/block_io.h"
#include "efi/device_path.h"
#include "lib/console.h"
#include "lib/device_path_utils.h"
#include "platform/hibernate_block_reader.h"

namespace {

constexpr UINTN kMaxReaders = 8;

struct Reader {
  ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL Protocol;
  EFI_BLOCK_IO2_PROTOCOL *BlockIo2;
};

// The loader keeps at most one read outstanding, on one device, and polls it without naming the reader.
struct OutstandingRead {
  EFI_BLOCK_IO2_TOKEN Token;
  bool Running;
  bool Failed;
  EFI_LBA Lba;
  UINTN Bytes;
  UINT64 Polls;        // polls that found it still running: each one let the loader decrypt meanwhile
};

EFI_BOOT_SERVICES *gBs;
Reader gReaders[kMaxReaders];
UINTN gReaderCount;
OutstandingRead gRead;

EFI_STATUS EFIAPI PollRead(UINTN, UINT64, UINT8 *) {
  if (!gRead.Running) return EFI_SUCCESS;
  if (gRead.Failed) return gRead.Token.TransactionStatus;
  if (gBs->CheckEvent(gRead.Token.Event) != EFI_SUCCESS) {
    gRead.Polls++;
    return EFI_NOT_READY;
  }
  if (EFI_ERROR(gRead.Token.TransactionStatus)) {
    // The loader knows only finished and running: a failed transfer is never reported as finished, so the
    // loader gives up on it rather than decrypt what the disk never delivered.
    ConsolePrint("companion: hibernation block read at LBA 0x%lx failed (0x%lx)\n", gRead.Lba,
                 gRead.Token.TransactionStatus);
    gRead.Failed = true;
    return gRead.Token.TransactionStatus;
  }
  ConsolePrint("companion: hibernation block read at LBA 0x%lx, 0x%lx bytes, done after %ld polls\n", gRead.Lba,
               gRead.Bytes, gRead.Polls);
  gRead.Running = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StartRead(ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN ByteCount,
                            VOID *Buffer) {
  Reader *reader = reinterpret_cast<Reader *>(This);
  if (reader < gReaders || reader >= gReaders + gReaderCount) return EFI_INVALID_PARAMETER;
  if (gRead.Running) return EFI_NOT_READY;
  if (!gRead.Token.Event) {
    // A plain event: CheckEvent tells when the driver has signalled it.
    EFI_STATUS status = gBs->CreateEvent(0, 0, nullptr, nullptr, &gRead.Token.Event);
    if (EFI_ERROR(status)) return status;
  }
  gRead.Token.TransactionStatus = EFI_NOT_READY;
  gRead.Failed = false;
  gRead.Lba = Lba;
  gRead.Bytes = ByteCount;
  gRead.Polls = 0;
  EFI_STATUS status = reader->BlockIo2->ReadBlocksEx(reader->BlockIo2, MediaId, Lba, &gRead.Token, ByteCount, Buffer);
  if (EFI_ERROR(status)) return status;
  gRead.Running = true;
  return EFI_SUCCESS;
}

bool IsNvmeNamespace(EFI_HANDLE handle) {
  for (const EFI_DEVICE_PATH_PROTOCOL *node = HandleDevicePath(handle); node && !IsEndOfDevicePath(node);
       node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(node) +
                                                                  DevicePathNodeLength(node)))
    if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_NVME_NAMESPACE_DP) return true;
  return false;
}

}  // namespace

EFI_STATUS InstallHibernateBlockReaders(EFI_BOOT_SERVICES *bs, UINTN *count) {
  *count = 0;
  gBs = bs;
  UINTN handles = 0;
  EFI_HANDLE *buffer = nullptr;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO2_PROTOCOL_GUID, nullptr, &handles, &buffer);
  if (EFI_ERROR(status)) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < handles && gReaderCount < kMaxReaders; i++) {
    EFI_BLOCK_IO2_PROTOCOL *io = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(buffer[i], &EFI_BLOCK_IO2_PROTOCOL_GUID, reinterpret_cast<void **>(&io))) ||
        !io->Media || io->Media->LogicalPartition || !IsNvmeNamespace(buffer[i]))
      continue;
    Reader &reader = gReaders[gReaderCount];
    reader.Protocol = {StartRead, PollRead};
    reader.BlockIo2 = io;
    EFI_HANDLE handle = buffer[i];
    if (EFI_ERROR(bs->InstallProtocolInterface(&handle, &gOrvelHibernateBlockReaderProtocolGuid, EFI_NATIVE_INTERFACE,
                                               &reader.Protocol)))
      continue;
    gReaderCount++;
  }
  bs->FreePool(buffer);
  *count = gReaderCount;
  return gReaderCount ? EFI_SUCCESS : EFI_NOT_FOUND;
}
